#include <zeltocal/log.h>

#include <algorithm>
#include <map>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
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

} // namespace

struct CaptureSink::State {
    mutable std::mutex mutex;
    std::vector<Record> records;
};

Logger::Logger(std::string_view target)
    : m_target(target)
{
}

void Logger::write(Level level, std::string_view message) const
{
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

bool set_output_file(std::string const& path)
{
    std::shared_ptr<spdlog::sinks::sink> sink;
    if (path.empty()) {
        sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    } else {
        try {
            sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
        } catch (spdlog::spdlog_ex const&) {
            return false;
        }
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
