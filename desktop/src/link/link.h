#pragma once

// Room link/: what it holds is said below. It includes no other room of desktop/src/ except two
// headers of state/, a seam: the application handle (it sends `open-link` to the page itself) and the
// program's identity (its log target).
//
// The calendar's side of the link between the sibling applications: the "zeltocal:" links that the
// program is asked to open, held until the interface is ready. Publishing the manifest, the link
// server and "--link" hand-off files come later; their functions here say so in the log.

#include <zeltocal/error.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeltocal_desktop_lib::link {

// The payload of `open-link`: {"link": the text, "day": "YYYY-MM-DD" of a day link or null}.
std::string open_link_payload(std::string const& link, std::optional<std::string> const& day);

// The date of a day link ("zeltocal://day/YYYY-MM-DD"): nothing for other links; an error when the
// date does not parse.
zeltocal::Result<std::optional<std::string>> day_of_link(std::string_view link);

// The links that arrive before the interface listens. Emits through lib::emit. Any thread.
class LinkQueue {
public:
    // A day link with a bad date is logged ("link: día no válido en {}") and dropped. Before ready()
    // the link is queued; afterwards it is emitted as `open-link` at once.
    void open_link(std::string const& link);
    // From now on the interface is ready: emits every queued link in arrival order.
    void flush();

private:
    std::mutex m_mutex;
    bool m_ready = false;                       // guarded by m_mutex
    std::vector<std::string> m_queued_payloads; // guarded by m_mutex
};

// The process's queue.
LinkQueue& queue();

// link::open_link and link::flush_queued_links on the process's queue.
void open_link(std::string const& link);
void flush_queued_links();

// Whether the sibling application `app` can take `action`: its manifest in the link folder reads, the
// executable it names exists and its actions list the action. False in every other case; never fails.
// Any thread; reads the link folder on every call.
bool app_serves(std::string_view app, std::string_view action);

// Not built yet: logs that the manifest and the link server come later.
void publish();
// Not built yet: when the list holds "--link" and a file, logs that hand-off files are not served yet.
void handle_link_arg(std::vector<std::string> const& args);
// Not built yet: there is no link server to tell; does nothing.
void notify_agenda_changed();

} // namespace zeltocal_desktop_lib::link
