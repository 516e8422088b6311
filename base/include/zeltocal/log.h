#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zeltocal::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

// A logger named after a module path ("zeltocal_core::model"); the name is the log target. Cheap to
// copy; every logger of one name shares its state. Safe to use from any thread.
class Logger {
public:
    explicit Logger(std::string_view target);

    void trace(std::string_view message) const { write(Level::Trace, message); }
    void debug(std::string_view message) const { write(Level::Debug, message); }
    void info(std::string_view message) const { write(Level::Info, message); }
    void warn(std::string_view message) const { write(Level::Warn, message); }
    void error(std::string_view message) const { write(Level::Error, message); }
    void write(Level level, std::string_view message) const;

    std::string const& target() const { return m_target; }

private:
    std::string m_target;
};

// One log line as a sink sees it.
struct Record {
    Level level;
    std::string target;
    std::string message;
};

// Collects every record written while it lives, whatever the level filter says; for tests.
class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(CaptureSink const&) = delete;
    CaptureSink& operator=(CaptureSink const&) = delete;

    std::vector<Record> records() const;
    // Whether a record of this level and target holds exactly this message.
    bool contains(Level level, std::string_view target, std::string_view message) const;
    void clear();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

// Sends the log to this file (appending), or to standard error when path is empty. Returns false when
// the file cannot be opened; logging then stays where it was. With `rotate_bytes` above zero, a record
// that would take the file past that size while the program runs first moves the file to `old_path`
// (replacing it; the file is emptied instead when it cannot move) and starts a new one readable by its
// owner only, so the two files together stay near twice that size however much is logged.
bool set_output_file(std::string const& path, std::string const& old_path = {}, uint64_t rotate_bytes = 0);
// The level below which records are dropped for targets without a level of their own.
void set_default_level(Level level);
// A level for one target and the modules below it ("zeltocal_core" covers "zeltocal_core::model").
void set_target_level(std::string_view target, Level level);
void reset_levels();

} // namespace zeltocal::log
