#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zeltocal {

// A failure: a message and the causes that led to it, outermost first. to_string() joins them with
// ": ", which is the form shown to a person.
class Error {
public:
    Error() = default;
    explicit Error(std::string message)
        : m_message(std::move(message))
    {
    }

    std::string const& message() const { return m_message; }
    std::vector<std::string> const& causes() const { return m_causes; }

    // A short machine-readable code naming the typed error this one was made from
    // ("provider/offline"); empty for a plain error. context() and caused_by() keep it, so a typed
    // failure can be recognised again after outer layers wrapped it. It is not part of to_string().
    std::string const& code() const { return m_code; }
    Error& set_code(std::string code)
    {
        m_code = std::move(code);
        return *this;
    }

    // Wraps this error in an outer message that says what this layer was doing; the former message
    // becomes the first cause.
    Error& context(std::string outer)
    {
        m_causes.insert(m_causes.begin(), std::move(m_message));
        m_message = std::move(outer);
        return *this;
    }

    // Adds a cause after the existing ones.
    Error& caused_by(std::string cause)
    {
        m_causes.push_back(std::move(cause));
        return *this;
    }

    std::string to_string() const
    {
        std::string out = m_message;
        for (auto const& c : m_causes) {
            out += ": ";
            out += c;
        }
        return out;
    }

    bool operator==(Error const&) const = default;

private:
    std::string m_message;
    std::vector<std::string> m_causes;
    std::string m_code;
};

inline Error fail(std::string message) { return Error(std::move(message)); }

// Result<T, E>: a value or an error. Construct from a T for success and from an E for failure.
template<typename T, typename E = Error>
class [[nodiscard]] Result {
    static_assert(!std::is_same_v<std::remove_cvref_t<T>, std::remove_cvref_t<E>>, "T and E must differ");

public:
    using ValueType = T;
    using ErrorType = E;

    template<typename U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Result>)
        && (!std::is_same_v<std::remove_cvref_t<U>, E>)
    Result(U&& value)
        : m_storage(std::in_place_index<0>, std::forward<U>(value))
    {
    }
    Result(E error)
        : m_storage(std::in_place_index<1>, std::move(error))
    {
    }

    bool has_value() const { return m_storage.index() == 0; }
    bool is_error() const { return m_storage.index() == 1; }
    explicit operator bool() const { return has_value(); }

    T& value() &
    {
        check_value();
        return std::get<0>(m_storage);
    }
    T const& value() const&
    {
        check_value();
        return std::get<0>(m_storage);
    }
    T&& value() &&
    {
        check_value();
        return std::get<0>(std::move(m_storage));
    }
    T release_value() { return std::move(*this).value(); }

    E const& error() const { return std::get<1>(m_storage); }
    E release_error() { return std::get<1>(std::move(m_storage)); }

    T* operator->() { return &value(); }
    T const* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    T const& operator*() const& { return value(); }

    template<typename U>
    T value_or(U&& fallback) const&
    {
        return has_value() ? std::get<0>(m_storage) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    void check_value() const
    {
        if (!has_value())
            std::abort();
    }
    std::variant<T, E> m_storage;
};

template<typename E>
class [[nodiscard]] Result<void, E> {
public:
    using ValueType = void;
    using ErrorType = E;

    Result() = default;
    Result(E error)
        : m_error(std::move(error))
    {
    }

    bool has_value() const { return !m_error.has_value(); }
    bool is_error() const { return m_error.has_value(); }
    explicit operator bool() const { return has_value(); }
    void value() const
    {
        if (m_error)
            std::abort();
    }
    void release_value() const { value(); }
    E const& error() const { return *m_error; }
    E release_error() { return std::move(*m_error); }

private:
    std::optional<E> m_error;
};

} // namespace zeltocal

// Evaluates a Result; on failure returns its error from the enclosing function, else yields the value.
#define ZC_TRY(expr)                                                                                   \
    __extension__({                                                                                    \
        auto&& _zc_result = (expr);                                                                    \
        if (_zc_result.is_error()) [[unlikely]]                                                        \
            return _zc_result.release_error();                                                         \
        _zc_result.release_value();                                                                    \
    })

// As ZC_TRY, but wraps a failure (an Error) in the given outer message first.
#define ZC_TRY_CONTEXT(expr, outer)                                                                    \
    __extension__({                                                                                    \
        auto&& _zc_result = (expr);                                                                    \
        if (_zc_result.is_error()) [[unlikely]] {                                                      \
            auto _zc_error = _zc_result.release_error();                                               \
            _zc_error.context(outer);                                                                  \
            return _zc_error;                                                                          \
        }                                                                                              \
        _zc_result.release_value();                                                                    \
    })
