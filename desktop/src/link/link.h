#pragma once

// Room link/: what it holds is said below. Since it has its own server and keeps the siblings'
// requests, it stands under loops/ and commands/ (which include it) and over wire/ and state/ (the app
// state, the settings, the application handle and the result writers); of the lowest rooms it may
// include shell/.
//
// The calendar's side of the link between the sibling applications: its manifest and link server,
// the requests the siblings send it (kept for the person, never written to the calendars on their
// own), the calls it makes to them, the "--link" hand-off files it is started with and the
// "zeltocal:" links it is asked to open, held until the interface is ready. Log target
// "zeltocal_desktop_lib::link".

#include "state/app_state.h"

#include <zeltocal/error.h>
#include <zeltocal_link/caller.h>
#include <zeltocal_link/message.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeltocal_desktop_lib::link {

inline constexpr char const* LOG_TARGET = "zeltocal_desktop_lib::link";

// What the calendar serves, in the order its manifest and its own apps-list entry name them.
inline constexpr std::array<std::string_view, 4> SERVED_ACTIONS { "calendar.create", "calendar.import_ics",
    "calendar.agenda", "app.open" };

// The most requests kept for the person at once; a sibling that sends more is answered with an error.
inline constexpr size_t MAX_PENDING = 300;

// The most text the kept requests may hold together, as `text_bytes` counts it: an import's preview
// and sources cost about twice its file, so one import of the largest file an import takes fits with
// room to spare; a sibling that sends more is answered with an error until the person takes some.
inline constexpr size_t MAX_PENDING_BYTES = 96u * 1024 * 1024;

// ---- Links to open ----

// The payload of `open-link`: {"link": the text, "day": "YYYY-MM-DD" of a day link or null}.
std::string open_link_payload(std::string const& link, std::optional<std::string> const& day);

// The date of a day link: "zeltocal://day/" and a date written YYYY-MM-DD, cut at the first "?" or
// "#" and without trailing "/". Nothing for any other text (another link, a bad or missing date).
std::optional<std::string> parse_day_link(std::string_view link);

// The links that arrive before the interface listens. Emits through lib::emit. Any thread.
class LinkQueue {
public:
    // A text starting "zeltocal://day" without a valid date is logged ("link: día no válido en {}")
    // and dropped. Before flush() the link is queued; afterwards it is emitted as `open-link` at once.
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

// ---- Requests kept for the person ----

enum class PushOutcome { Added, AlreadyThere, Full, TooLarge };

// The bytes of text a JSON value holds: its strings and member names, and a few bytes for every value.
size_t text_bytes(nlohmann::ordered_json const& value);

// The requests sibling applications sent, in arrival order, ids unique, at most MAX_PENDING and at most
// `max_bytes` of text together. One short lock per operation; any thread.
class PendingList {
public:
    explicit PendingList(size_t max_bytes = MAX_PENDING_BYTES)
        : m_max_bytes(max_bytes)
    {
    }

    // Appends the object unless an object with an equal `id` is already there (that one stays as it
    // was), the list is full, or its text would take the list past its bytes (TooLarge; an empty list
    // takes any one request, so that no honest import is refused for its size alone).
    PushOutcome push(nlohmann::ordered_json request);
    // Whether a push of that id would be refused for want of room.
    bool full_for(nlohmann::ordered_json const& id) const;
    std::vector<nlohmann::ordered_json> list() const;
    // The kept requests in order, each without an import's preview and sources: what the page lists
    // before it takes them one by one. Copies only the small members.
    std::vector<nlohmann::ordered_json> summaries() const;
    // Removes and returns the first object whose `id` is the text; nothing when none is.
    std::optional<nlohmann::ordered_json> take(std::string_view id);

private:
    struct Kept {
        nlohmann::ordered_json request;
        size_t bytes = 0;
    };

    size_t const m_max_bytes;
    mutable std::mutex m_mutex;
    // Kept in the form the page is answered in, so that taking one (on the main thread) neither
    // converts nor copies it.
    std::vector<Kept> m_requests; // guarded by m_mutex
    size_t m_bytes = 0;           // guarded by m_mutex: the sum of the requests' bytes
};

// The process's list, the one the server fills and the commands read.
PendingList& pending();

// ---- Serving ----

// What a request is served against: the program's state (null while it is starting) and the list the
// requests are kept in.
struct ServeTarget {
    std::shared_ptr<lib::AppState> state;
    PendingList* pending = nullptr;
};

// Serves one checked request: calendar.create and calendar.import_ics are kept for the person (the
// window comes forward, the page hears "link"); calendar.agenda answers the coming days; app.open
// brings the window forward and opens a "zeltocal:" link. `caller` only marks the kept request
// `verified`: no request, identified or not, changes the calendars. Any thread.
zeltocal_link::message::Reply handle_request(ServeTarget const& target, zeltocal_link::message::Message const& request,
    zeltocal_link::caller::CallerInfo const& caller);
// The same against the state publish() stored and the process's list; the server's handler.
zeltocal_link::message::Reply handle_request(zeltocal_link::message::Message const& request,
    zeltocal_link::caller::CallerInfo const& caller);

// The `Agenda` object of the coming days: at most 40 occurrences from today's local midnight for 8
// days; `days` says 7. The store's error when it fails.
zeltocal::Result<nlohmann::ordered_json> agenda(lib::AppState const& state);

// Keeps the state for the server, publishes the calendar's manifest, removes hand-off entries older
// than a day and starts the link server. Failures are logged; the program runs on without them. Main
// thread, once, from the setup step.
void publish(std::shared_ptr<lib::AppState> state);

// The value of the first "--link <file>" or "--link=<file>" in the list, when there is one.
std::optional<std::string> link_arg(std::vector<std::string> const& args);
// Serves the request of a "--link" hand-off file like a socket request: the file must lie inside the
// hand-off folder and is deleted once read. A refused file is logged ("link: --link rechazado ({})").
void handle_link_arg(std::vector<std::string> const& args);
// Serves one request line from the given channel through every check of a socket request.
zeltocal_link::message::Reply serve_message(ServeTarget const& target, std::string_view line,
    zeltocal_link::caller::CallerChannel channel);

// Tells the link's listeners that the agenda changed, when the server runs. Returns at once: the
// socket transport has no listeners to tell. Any thread.
void notify_agenda_changed();

// ---- Calling the siblings ----

// A file sent with an outgoing call.
struct OutgoingAttachment {
    std::string name;
    std::string mime;
    std::string bytes;
};

// Sends the action to the sibling `app` from "calendar", with each attachment staged in the hand-off
// folder and listed under the payload's `attachments`; waits for the reply (at most the link's time
// limit) on the calling thread. The reply's result (null when none), or the text "{code}: {message}"
// of the reply's error ("error" without one) or of the link's failure.
zeltocal::Result<nlohmann::json> call_app(std::string_view app, std::string_view action,
    nlohmann::json payload, std::vector<OutgoingAttachment> const& attachments = {});

// call_app with app.open and an empty payload; the result is dropped.
zeltocal::Result<void> open_app(std::string_view app);

// Whether the sibling application `app` can take `action`: its manifest in the link folder reads, the
// executable it names exists and its actions list the action. False in every other case; never fails.
// Any thread; reads the link folder on every call.
bool app_serves(std::string_view app, std::string_view action);

// The installed siblings, {app, name, actions} each, with the calendar's own entry, in the link's
// order of applications (unknown codes last). Never fails.
nlohmann::ordered_json linked_apps();

} // namespace zeltocal_desktop_lib::link
