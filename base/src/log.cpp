#include <zeltocal/log.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace zeltocal::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level)
{
    switch (level) {
    case Level::Trace:
        return spdlog::level::trace;
    case Level::Debug:
        return spdlog::level::debug;
    case Level::Info:
        return spdlog::level::info;
    case Level::Warn:
        return spdlog::level::warn;
    case Level::Error:
        return spdlog::level::err;
    case Level::Off:
        break;
    }
    return spdlog::level::off;
}

// Process-wide log state. Lock order: m_mutex only; sinks take their own locks inside spdlog.
struct Registry {
    std::mutex mutex;
    Level default_level = Level::Info;                  // guarded by mutex
    std::map<std::string, Level, std::less<>> levels;  // guarded by mutex
    std::shared_ptr<spdlog::sinks::sink> output;        // guarded by mutex
    std::vector<std::shared_ptr<void>> captures;        // guarded by mutex (CaptureSink::State)

    Level level_for(std::string_view target)
    {
        // The longest configured prefix that ends at a module boundary wins.
        Level result = default_level;
        size_t best = 0;
        for (auto const& [name, level] : levels) {
            if (name.size() < best || target.size() < name.size() || target.substr(0, name.size()) != name)
                continue;
            if (target.size() != name.size() && target.substr(name.size(), 2) != "::")
                continue;
            best = name.size();
            result = level;
        }
        return result;
    }
};

Registry& registry()
{
    static Registry r;
    return r;
}

// Opens the file for appending (emptied first with Truncate); a file it creates is made readable by
// its owner only before anything is written to it.
enum class Truncate { No, Yes };
std::FILE* open_log(std::string const& path, Truncate truncate)
{
    std::error_code ec;
    bool const existed = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
    std::FILE* file = std::fopen(path.c_str(), truncate == Truncate::Yes ? "wb" : "ab");
    if (!file)
        return nullptr;
    if (!existed)
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
            std::filesystem::perm_options::replace, ec);
    return file;
}

// The log file, moved aside to one older generation whenever the next record would take it past the
// size given (never when the size is 0). Its lock is the sink's own.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    LogFileSink(std::FILE* file, std::string path, std::string old_path, uint64_t rotate_bytes)
        : m_file(file)
        , m_path(std::move(path))
        , m_old_path(std::move(old_path))
        , m_rotate_bytes(rotate_bytes)
    {
        std::error_code ec;
        auto const size = std::filesystem::file_size(m_path, ec);
        m_size = ec ? 0 : size;
    }
    ~LogFileSink() override
    {
        if (m_file)
            std::fclose(m_file);
    }
    LogFileSink(LogFileSink const&) = delete;
    LogFileSink& operator=(LogFileSink const&) = delete;

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override
    {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        if (m_rotate_bytes > 0 && m_size > 0 && m_size + line.size() > m_rotate_bytes)
            rotate();
        if (!m_file)
            return;
        m_size += std::fwrite(line.data(), 1, line.size(), m_file);
    }

    void flush_() override
    {
        if (m_file)
            std::fflush(m_file);
    }

private:
    void rotate()
    {
        std::fclose(m_file);
        std::error_code ec;
        std::filesystem::rename(m_path, m_old_path, ec);
        // A log that cannot move aside is emptied: its size stays bounded either way.
        m_file = open_log(m_path, ec ? Truncate::Yes : Truncate::No);
        m_size = 0;
    }

    std::FILE* m_file;
    std::string m_path;
    std::string m_old_path;
    uint64_t m_rotate_bytes;
    uint64_t m_size = 0;
};

} // namespace

namespace {

// The text with every control character written as an escape ("\n", "\r", "\t", else "\x1b") and
// the Unicode line breaks U+0085, U+2028 and U+2029 as "\u0085", "\u2028" and "\u2029".
std::string escape_controls(std::string_view s)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        auto const b = static_cast<unsigned char>(s[i]);
        auto const next = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
        if (b == 0xC2 && next(1) == 0x85) {
            out += "\\u0085";
            i += 1;
        } else if (b == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            out += next(2) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else if (b == '\n') {
            out += "\\n";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b == 0x7F) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xF];
        } else {
            out += char(b);
        }
    }
    return out;
}

} // namespace

struct CaptureSink::State {
    mutable std::mutex mutex;
    std::vector<Record> records;
};

Logger::Logger(std::string_view target)
    : m_target(target)
{
}

void Logger::write(Level level, std::string_view raw_message) const
{
    // Messages quote outside text (a server's href, a file's name): whatever it holds, one record is
    // one line of the log.
    std::string const escaped = escape_controls(raw_message);
    std::string_view const message = escaped;
    auto& r = registry();
    std::shared_ptr<spdlog::sinks::sink> output;
    std::vector<std::shared_ptr<void>> captures;
    bool enabled;
    {
        std::lock_guard lock(r.mutex);
        enabled = level != Level::Off && level >= r.level_for(m_target);
        output = r.output;
        captures = r.captures;
    }
    for (auto const& c : captures) {
        auto* state = static_cast<CaptureSink::State*>(c.get());
        std::lock_guard lock(state->mutex);
        state->records.push_back(Record { level, m_target, std::string(message) });
    }
    if (!enabled)
        return;
    if (!output) {
        std::lock_guard lock(r.mutex);
        if (!r.output)
            r.output = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        output = r.output;
    }
    spdlog::details::log_msg msg(spdlog::source_loc {}, spdlog::string_view_t(m_target.data(), m_target.size()),
        to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
    output->log(msg);
    // Every record reaches the file at once: a program that is killed keeps its last lines, and the
    // records are few enough that the write per line costs nothing that matters.
    output->flush();
}

CaptureSink::CaptureSink()
    : m_state(std::make_shared<State>())
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.captures.push_back(m_state);
}

CaptureSink::~CaptureSink()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase_if(r.captures, [&](auto const& c) { return c.get() == m_state.get(); });
}

std::vector<Record> CaptureSink::records() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->records;
}

bool CaptureSink::contains(Level level, std::string_view target, std::string_view message) const
{
    std::lock_guard lock(m_state->mutex);
    return std::any_of(m_state->records.begin(), m_state->records.end(), [&](Record const& rec) {
        return rec.level == level && rec.target == target && rec.message == message;
    });
}

void CaptureSink::clear()
{
    std::lock_guard lock(m_state->mutex);
    m_state->records.clear();
}

bool set_output_file(std::string const& path, std::string const& old_path, uint64_t rotate_bytes)
{
    std::shared_ptr<spdlog::sinks::sink> sink;
    if (path.empty()) {
        sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    } else {
        std::FILE* file = open_log(path, Truncate::No);
        if (!file)
            return false;
        sink = std::make_shared<LogFileSink>(file, path, old_path, old_path.empty() ? 0 : rotate_bytes);
    }
    sink->set_pattern("%Y-%m-%dT%H:%M:%S%z %l %n: %v");
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.output = std::move(sink);
    return true;
}

void set_default_level(Level level)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.default_level = level;
}

void set_target_level(std::string_view target, Level level)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.levels[std::string(target)] = level;
}

void reset_levels()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.default_level = Level::Info;
    r.levels.clear();
}

} // namespace zeltocal::log
