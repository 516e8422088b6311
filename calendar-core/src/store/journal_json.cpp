/*
 * Converts the list of journal entries to JSON text and back. Writing builds an array of objects;
 * reading streams the text through a SAX handler that tracks its nesting depth, where 1 is the
 * outer list, 2 an entry and 3 or more the inside of an entry's value. Keys or positions select
 * the field for the next value, and closing an entry checks it and appends it to the result. The
 * first refusal stops the parse and supplies the error text.
 */
#include <zeltocal_core/store.h>

#include <nlohmann/json.hpp>

#include <set>

namespace zeltocal_core::store {

using zeltocal::fail;
using zeltocal::Result;

std::string write_journal_entries(std::vector<JournalEntry> const& entries)
{
    // The ordered variant keeps keys in insertion order, so each item is written as calendarId,
    // remoteId, before.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (auto const& e : entries) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        item["calendarId"] = e.calendar_id;
        item["remoteId"] = e.remote_id;
        // An absent text is written as an explicit null, so the key is there in every item; the
        // reader treats a missing key the same way.
        if (e.before)
            item["before"] = *e.before;
        else
            item["before"] = nullptr;
        array.push_back(std::move(item));
    }
    // Compact, UTF-8 kept as is; a byte sequence that is not UTF-8 is replaced rather than thrown on.
    return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// Counts open lists and objects, the outer list included: the 128th is accepted and the 129th
// refused. The message in open() repeats the number.
constexpr int max_depth = 128;

// A strict SAX reader for the entries column. It builds the list directly and refuses what the
// DOM parser would silently accept (a repeated key) or what the record cannot hold.
class EntriesReader {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    // Meaningful only once the whole parse has succeeded; after a refusal it may hold the entries
    // completed before it.
    std::vector<JournalEntry> entries;
    std::string error;

    // The parser calls these as it meets each value, and a false result stops it. Numbers,
    // booleans and binary share one kind because no field accepts them.
    bool null() { return scalar(Kind::Null, nullptr); }
    bool boolean(bool) { return scalar(Kind::Other, nullptr); }
    bool number_integer(number_integer_t) { return scalar(Kind::Other, nullptr); }
    bool number_unsigned(number_unsigned_t) { return scalar(Kind::Other, nullptr); }
    bool number_float(number_float_t, string_t const&) { return scalar(Kind::Other, nullptr); }
    // The parser hands over its own mutable text, so the field can take it by move.
    bool string(string_t& s) { return scalar(Kind::String, &s); }
    bool binary(binary_t&) { return scalar(Kind::Other, nullptr); }

    bool start_object(std::size_t) { return open(Container::Object); }
    bool start_array(std::size_t) { return open(Container::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Remembers which field the next value belongs to. Repeats are refused for ignored keys as
    // well, but only among an entry's direct keys; deeper objects are not checked.
    bool key(string_t& k)
    {
        if (m_depth != 2)
            return true; // inside a value that is ignored, or the entry itself
        if (!m_keys.insert(k).second)
            return refuse("clave repetida «" + k + "»");
        if (k == "calendarId")
            m_field = Field::CalendarId;
        else if (k == "remoteId")
            m_field = Field::RemoteId;
        else if (k == "before")
            m_field = Field::Before;
        else
            m_field = Field::Ignored;
        return true;
    }

    // Called by the parser for malformed text; its message is kept unless a refusal came first.
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& ex)
    {
        if (error.empty())
            error = ex.what();
        return false;
    }

private:
    enum class Kind { Null, String, Other };
    enum class Container { Object, Array };
    enum class Field { None, CalendarId, RemoteId, Before, Ignored };

    bool refuse(std::string message)
    {
        if (error.empty())
            error = std::move(message);
        return false;
    }

    // For [{"x":[1]}] the list opens at depth 1, the entry at 2 and the inner list at 3, where it
    // counts as one value of the ignored key x; the 1 inside is then skipped by scalar().
    bool open(Container c)
    {
        if (++m_depth > max_depth)
            return refuse("anidamiento de más de 128 niveles");
        if (m_depth == 1) {
            if (c != Container::Array)
                return refuse("tipo no válido: objeto, se esperaba una lista");
            return true;
        }
        if (m_depth == 2) {
            m_entry_is_array = c == Container::Array;
            // close() has moved the previous entry out, so each entry starts from fresh state;
            // otherwise a missing field could pass as present.
            m_entry = {};
            m_keys.clear();
            m_position = 0;
            m_has_calendar = m_has_remote = false;
            m_field = Field::None;
            return true;
        }
        if (m_depth == 3)
            return value_at_entry(Kind::Other, nullptr);
        return true;
    }

    // Runs before the depth drops, so depth 2 means that an entry is ending. In list form only a
    // short entry fails here, since a fourth value was already refused; in object form a missing
    // «before» is allowed.
    bool close()
    {
        if (m_depth == 2) {
            if (m_entry_is_array) {
                if (m_position != 3)
                    return refuse("longitud " + std::to_string(m_position)
                        + " no válida, se esperaba struct JournalEntry con 3 elementos");
            } else {
                if (!m_has_calendar)
                    return refuse("falta el campo «calendarId»");
                if (!m_has_remote)
                    return refuse("falta el campo «remoteId»");
            }
            entries.push_back(std::move(m_entry));
        }
        --m_depth;
        return true;
    }

    // A bare 5 is refused at depth 0 and [5] at depth 1; below an entry's direct values anything
    // passes unread.
    bool scalar(Kind kind, string_t* s)
    {
        if (m_depth == 0)
            return refuse("tipo no válido, se esperaba una lista");
        if (m_depth == 1)
            return refuse("tipo no válido, se esperaba struct JournalEntry");
        if (m_depth == 2)
            return value_at_entry(kind, s);
        return true;
    }

    // One value directly inside an entry: by key for an object, by position for an array.
    bool value_at_entry(Kind kind, string_t* s)
    {
        Field field = m_field;
        if (m_entry_is_array) {
            // The increment also counts the values for close(): ["c","r",null] takes positions 0,
            // 1 and 2 and leaves 3.
            switch (m_position++) {
            case 0:
                field = Field::CalendarId;
                break;
            case 1:
                field = Field::RemoteId;
                break;
            case 2:
                field = Field::Before;
                break;
            default:
                return refuse("longitud no válida, se esperaba struct JournalEntry con 3 elementos");
            }
        }
        switch (field) {
        case Field::CalendarId:
        case Field::RemoteId:
            // Must come before the text is used: for other kinds, nested lists and objects
            // included, the pointer is null.
            if (kind != Kind::String)
                return refuse(std::string("tipo no válido para «")
                    + (field == Field::CalendarId ? "calendarId" : "remoteId") + "», se esperaba un texto");
            if (field == Field::CalendarId) {
                m_entry.calendar_id = std::move(*s);
                m_has_calendar = true;
            } else {
                m_entry.remote_id = std::move(*s);
                m_has_remote = true;
            }
            return true;
        case Field::Before:
            if (kind == Kind::Null)
                m_entry.before.reset();
            else if (kind == Kind::String)
                m_entry.before = std::move(*s);
            else
                return refuse("tipo no válido para «before», se esperaba un texto o null");
            return true;
        case Field::None:
        case Field::Ignored:
            return true;
        }
        return true;
    }

    int m_depth = 0;
    bool m_entry_is_array = false;
    JournalEntry m_entry;
    std::set<std::string> m_keys;
    size_t m_position = 0;
    bool m_has_calendar = false;
    bool m_has_remote = false;
    // Set by key() and used by the next value; entries in list form go by m_position instead.
    Field m_field = Field::None;
};

} // namespace

// Fails on empty text and on anything but whitespace after the list, as the parser is strict by
// default. Exceptions thrown during the parse, such as a failed allocation, also become an error
// result.
Result<std::vector<JournalEntry>> read_journal_entries(std::string_view text)
{
    EntriesReader reader;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text, &reader);
    } catch (std::exception const& ex) {
        return fail(ex.what());
    }
    if (!ok)
        return fail(reader.error.empty() ? std::string("JSON no válido") : reader.error);
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return.
    return std::move(reader.entries);
}

} // namespace zeltocal_core::store
