/*
 * Receives and answers the calls of sibling applications and makes the calendar's own calls to
 * them. A request from the server or a link file ends in handle_request(), which picks a branch by
 * action; create and import requests go into a PendingList, the window comes forward and the page
 * hears an event. publish() stores the state that imports and agenda answers need, so it has to
 * run before them. Links to open take a separate path through LinkQueue, which holds their
 * payloads until flush(). The state cell, server handle, queue and list are process-wide; the last
 * three have a lock each.
 */
#include "link/link.h"

#include "shell/bring_to_front.h"
#include "state/app_handle.h"
#include "state/identity.h"
#include "state/settings.h"
#include "wire/results.h"

#include <zeltocal/log.h>
#include <zeltocal/text.h>
#include <zeltocal/time.h>
#include <zeltocal_core/engine/import.h>
#include <zeltocal_core/engine/reminders.h>
#include <zeltocal_link/apps.h>
#include <zeltocal_link/handoff.h>
#include <zeltocal_link/manifest.h>
#include <zeltocal_link/payload.h>
#include <zeltocal_link/transport.h>
#include <zeltocal_platform/memory.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace zeltocal_desktop_lib::link {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using zeltocal_link::LinkError;
namespace message = zeltocal_link::message;
namespace caller = zeltocal_link::caller;
namespace payload = zeltocal_link::payload;
namespace transport = zeltocal_link::transport;

constexpr std::string_view DAY_PREFIX = "zeltocal://day/";
constexpr auto HANDOFF_MAX_AGE = std::chrono::seconds(86'400);
// An import preview of at least this many drafts hands the memory it freed back to the system.
constexpr size_t RELEASE_AFTER_DRAFTS = 1'000;

zeltocal::log::Logger logger() { return zeltocal::log::Logger(LOG_TARGET); }

// An empty text does not count as digits, and only ASCII 0 to 9 pass, whatever the locale.
bool digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What publish() leaves for the server: the state is written once, before the server starts, and
// only read afterwards.
std::atomic<std::shared_ptr<lib::AppState>*> g_state { nullptr };
std::mutex g_server_mutex;
std::optional<transport::ServerHandle> g_server; // guarded by g_server_mutex

// Null until publish() has stored its cell. The returned copy shares ownership, so the state
// outlives the request that is using it.
std::shared_ptr<lib::AppState> published_state()
{
    auto* cell = g_state.load();
    return cell ? *cell : nullptr;
}

// Does nothing while the application handle is unset or no window is named "main"; a request
// served that early still gets its reply.
void show_main()
{
    auto* app = lib::app_handle();
    if (!app)
        return;
    if (auto window = app->window("main"))
        front::focus_main(*app, *window);
}

void emit_link_event(std::string_view action, std::string const& id)
{
    lib::emit("link", json { { "action", std::string(action) }, { "id", id } }.dump());
}

message::Reply shown(std::string const& id) { return message::ok_reply(id, R"({"shown":true})"); }

// Puts the members of every object, at any depth, in the order of their names: the order the page
// has always read a kept request in. The values are moved, only the names copied.
void order_by_name(ordered_json& value)
{
    // An array keeps its own order; only the objects inside it are sorted.
    if (value.is_array()) {
        for (auto& item : value)
            order_by_name(item);
        return;
    }
    if (!value.is_object())
        return;
    auto& members = value.get_ref<ordered_json::object_t&>();
    // The names inside an ordered_map are const, so its members cannot be swapped in place.
    // Pointers are sorted instead: {"b":1,"a":2} gives the pointers a, b, and the values are then
    // moved out in that order.
    std::vector<ordered_json::object_t::value_type*> order;
    order.reserve(members.size());
    for (auto& member : members) {
        // Children are put in order before their values are moved out below.
        order_by_name(member.second);
        order.push_back(&member);
    }
    std::sort(order.begin(), order.end(), [](auto const* a, auto const* b) { return a->first < b->first; });
    // The names are already unique: the vector's own emplace_back skips ordered_map's search for them.
    ordered_json::object_t sorted;
    sorted.reserve(members.size());
    for (auto* member : order)
        sorted.ordered_json::object_t::Container::emplace_back(member->first, std::move(member->second));
    // The pointers in `order` lead into `members`, so this replacement has to stay the last step.
    members = std::move(sorted);
}

// Keeps the request and tells the person; a full list refuses it and nothing is shown. Any thread.
// The request is put in order here, where it is served, rather than when the page takes it on the
// main thread: for a large preview that takes a while.
message::Reply keep(ServeTarget const& target, message::Message const& request, ordered_json entry)
{
    order_by_name(entry);
    switch (target.pending->push(std::move(entry))) {
    case PushOutcome::Full:
        return message::error_reply(request.id, LinkError::transport("demasiadas peticiones pendientes"));
    case PushOutcome::TooLarge:
        return message::error_reply(request.id,
            LinkError::transport("las peticiones pendientes ocupan demasiado: ábrelas en el calendario antes de enviar más"));
    case PushOutcome::Added:
    // A request sent again under a kept id is answered like a new one: the window comes forward
    // and the page is told once more, while the entry kept first stays as it was.
    case PushOutcome::AlreadyThere:
        break;
    }
    show_main();
    emit_link_event(request.action, request.id);
    return shown(request.id);
}

ordered_json pending_entry(message::Message const& request, caller::CallerInfo const& who, std::string_view kind)
{
    // Advisory only: a verified request is kept exactly like any other.
    bool const verified = who.channel == caller::CallerChannel::LinkFile || who.app.has_value();
    // `fromApp` is taken from the request itself, not from `who`. A link file counts as verified
    // even when no application was identified; on another channel `who.app` has to be set.
    return ordered_json { { "id", request.id }, { "kind", kind }, { "fromApp", request.from }, { "verified", verified } };
}

message::Reply serve_create(ServeTarget const& target, message::Message const& request, caller::CallerInfo const& who)
{
    auto decoded = payload::decode_calendar_create(request.payload);
    if (!decoded)
        return message::error_reply(request.id, LinkError::bad_payload(decoded.error()));
    auto entry = pending_entry(request, who, "create");
    // What is kept is the decoded payload written out again, not the sender's own text, so the
    // page sees only what the decoder understood.
    entry["payload"] = ordered_json::parse(payload::to_json(decoded.value()));
    return keep(target, request, std::move(entry));
}

// The iCalendar text of an import: the payload's own, or the staged file it names.
zeltocal_link::LinkResult<std::string> import_text(payload::CalendarImportIcs const& import)
{
    // Inline text wins when a payload has both text and a file; with neither, or with a file that
    // has no path, the request is refused as a bad payload.
    if (import.ics)
        return *import.ics;
    if (!import.file)
        return LinkError::bad_payload("sin ics");
    if (!import.file->path)
        return LinkError::bad_payload("sin path");
    // Never more than an import takes: a larger file is refused unread.
    auto bytes = zeltocal_link::handoff::read_attachment(*import.file->path, zeltocal_core::engine::MAX_IMPORT_BYTES);
    if (!bytes)
        return bytes.release_error();
    // Bytes that are not UTF-8 do not refuse the file; they are decoded with loss and the import
    // goes on.
    return zeltocal::text::decode_utf8_lossy(bytes.value());
}

// The decoding, state and count checks come before import_ics(), because that call may already
// store something. A repeated id passes full_for() even on a full list, so its import runs again
// and push() then keeps the earlier entry.
message::Reply serve_import(ServeTarget const& target, message::Message const& request, caller::CallerInfo const& who)
{
    auto decoded = payload::decode_calendar_import_ics(request.payload);
    if (!decoded)
        return message::error_reply(request.id, LinkError::bad_payload(decoded.error()));
    auto text = import_text(decoded.value());
    if (!text)
        return message::error_reply(request.id, text.error());
    if (!target.state)
        return message::error_reply(request.id, LinkError::io("arrancando"));
    // An import of a full list would store an invitation that nobody is told of.
    if (target.pending->full_for(request.id))
        return message::error_reply(request.id, LinkError::transport("demasiadas peticiones pendientes"));
    // What the engine stores on its own (a received invitation, a cancellation) it stores as for a file
    // the person opens; events only come back as a preview.
    auto outcome = zeltocal_core::engine::import_ics(*target.state->engine, text.value(),
        request.from == "mail" ? "mail" : "link");
    if (!outcome) {
        // Only the engine's size error is answered as too big, with the length of the decoded
        // text; every other engine error becomes a bad payload.
        auto const& error = outcome.error();
        if (error.code() == zeltocal_core::engine::import_too_big_code)
            return message::error_reply(request.id, LinkError::too_big(text.value().size(), error.to_string()));
        return message::error_reply(request.id, LinkError::bad_payload(error.to_string()));
    }
    auto entry = pending_entry(request, who, "import");
    // Built while the outcome is still whole: the loop below moves the sources out of its drafts.
    entry["preview"] = commands::import_outcome_json(outcome.value());
    // The drafts' sources wait beside the preview until the page takes it; then the program keeps them
    // and the page gets the rest (link_take).
    if (outcome.value().kind == "events") {
        // One slot for each draft, null where it has no source, so that positions match: drafts
        // with sources A, none and B give [A, null, B].
        ordered_json sources = ordered_json::array();
        sources.get_ref<ordered_json::array_t&>().reserve(outcome.value().events.size());
        for (auto& draft : outcome.value().events)
            sources.push_back(draft.source ? ordered_json(std::move(*draft.source)) : ordered_json(nullptr));
        entry["sources"] = std::move(sources);
    }
    auto const& source = decoded.value().source;
    entry["source"] = source ? ordered_json::parse(payload::to_json(*source)) : ordered_json(nullptr);
    // The preview was built of many small pieces, freed here but for the kept request; before the page
    // is told, so that its link_take does not wait on the allocator meanwhile.
    if (outcome.value().events.size() >= RELEASE_AFTER_DRAFTS) {
        { auto const gone = std::move(outcome.value()); }
        // The outcome was moved into a local that has just been destroyed, so its memory is free
        // by now. Nothing below may read `outcome` again. With 999 drafts this step is skipped;
        // with 1,000 it runs.
        zeltocal_platform::release_free_memory();
    }
    // keep() sends `link` before `changed` goes out below. A refused request sends neither event
    // from here.
    auto reply = keep(target, request, std::move(entry));
    if (reply.ok)
        lib::emit("changed", R"({"why":"import"})");
    return reply;
}

message::Reply serve_agenda(ServeTarget const& target, message::Message const& request)
{
    if (!target.state)
        return message::error_reply(request.id, LinkError::io("arrancando"));
    // With the setting off, the sibling gets the "disabled" error instead of an empty agenda, so
    // it can tell the two apart.
    if (!state::get_bool(*target.state, "dockShare", true))
        return message::error_reply(request.id, LinkError::disabled());
    auto answer = agenda(*target.state);
    if (!answer)
        return message::error_reply(request.id, LinkError::io(answer.error().to_string()));
    return message::ok_reply(request.id, answer.value().dump());
}

message::Reply serve_open(message::Message const& request)
{
    // With exceptions off, malformed JSON gives a discarded value, which is not an object. The
    // link then stays empty and the window still comes forward.
    auto const body = json::parse(request.payload, nullptr, false);
    std::string link;
    if (body.is_object() && body.contains("link") && body["link"].is_string())
        link = body["link"].get<std::string>();
    // A link of another scheme is ignored without an error: the reply says shown because the
    // window was asked forward in any case.
    show_main();
    if (link.starts_with("zeltocal:"))
        open_link(link);
    return shown(request.id);
}

std::string error_text(LinkError const& error) { return std::string(error.code()) + ": " + error.message(); }

// The rank of an app code in the switcher: the maker's fixed order, anything else after it.
size_t app_rank(std::string_view code)
{
    static constexpr std::string_view order[] = { "mail", "calendar", "note", "talk", "docs", "files", "pass",
        "desk", "music", "scan", "photos", "dock" };
    // "mail" gives 0, "calendar" 1 and "dock" 11. Unlisted codes share 99, so the list has to stay
    // shorter than that for them to sort last.
    auto const it = std::find(std::begin(order), std::end(order), code);
    return it == std::end(order) ? 99 : size_t(it - std::begin(order));
}

ordered_json linked_app(std::string_view code, std::vector<std::string> const& actions)
{
    // A code without a row in the table still gets an entry, with an empty name.
    auto const* row = zeltocal_link::apps::by_code(code);
    return ordered_json { { "app", std::string(code) }, { "name", row ? std::string(row->name) : std::string() },
        { "actions", actions } };
}

} // namespace

// ---- Links to open ----

std::optional<std::string> parse_day_link(std::string_view link)
{
    if (!link.starts_with(DAY_PREFIX) || link.size() == DAY_PREFIX.size())
        return std::nullopt;
    auto date = link.substr(DAY_PREFIX.size());
    // The cut comes before the slashes are removed, because they stand in front of the query:
    // "2024-05-03/?x=1" becomes "2024-05-03/" and then "2024-05-03". Without "?" or "#" the search
    // gives npos and the whole text stays.
    date = date.substr(0, date.find_first_of("?#"));
    while (date.ends_with('/'))
        date.remove_suffix(1);
    // Exactly YYYY-MM-DD, a real day of the calendar.
    if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !digits(date.substr(0, 4)) || !digits(date.substr(5, 2))
        || !digits(date.substr(8, 2)))
        return std::nullopt;
    // The test above has fixed the length at ten and checked every digit, so these positions exist
    // and the sums stay within 0 to 9999 and 0 to 99.
    int const year = (date[0] - '0') * 1000 + (date[1] - '0') * 100 + (date[2] - '0') * 10 + (date[3] - '0');
    unsigned const month = unsigned((date[5] - '0') * 10 + (date[6] - '0'));
    unsigned const day = unsigned((date[8] - '0') * 10 + (date[9] - '0'));
    // "2024-02-30" has the right shape and gets this far, but is no real day and is refused here.
    if (!zeltocal::is_valid_date(year, month, day))
        return std::nullopt;
    return std::string(date);
}

std::string open_link_payload(std::string const& link, std::optional<std::string> const& day)
{
    std::string out = "{\"link\":";
    // The link may hold bytes that are not UTF-8; decoding it first keeps the payload valid JSON.
    zeltocal::text::append_json_string(out, zeltocal::text::decode_utf8_lossy(link));
    out += ",\"day\":";
    if (day)
        zeltocal::text::append_json_string(out, *day);
    else
        out += "null";
    out += '}';
    return out;
}

void LinkQueue::open_link(std::string const& link)
{
    auto day = parse_day_link(link);
    if (!day && link.starts_with("zeltocal://day")) {
        logger().info("link: día no válido en " + zeltocal::text::decode_utf8_lossy(link));
        return;
    }
    auto payload = open_link_payload(link, day);
    // Emitting under the lock keeps arrival order against a flush running on another thread; emit
    // takes no lock of ours.
    std::lock_guard lock(m_mutex);
    if (m_ready)
        lib::emit("open-link", std::move(payload));
    else
        m_queued_payloads.push_back(std::move(payload));
}

void LinkQueue::flush()
{
    // The flag is set under the same lock that empties the queue, so a link arriving meanwhile
    // waits and is emitted after the older ones. A second flush finds the queue empty and emits
    // nothing.
    std::lock_guard lock(m_mutex);
    m_ready = true;
    for (auto& payload : m_queued_payloads)
        lib::emit("open-link", std::move(payload));
    m_queued_payloads.clear();
}

LinkQueue& queue()
{
    // Built on first use; the language runs this initialisation once even when several threads
    // arrive together.
    static LinkQueue q;
    return q;
}

void open_link(std::string const& link) { queue().open_link(link); }

void flush_queued_links() { queue().flush(); }

// ---- Requests kept for the person ----

size_t text_bytes(ordered_json const& value)
{
    // What one value costs beside its text, about: the tree's node.
    constexpr size_t per_value = sizeof(ordered_json);
    // {"id":"ab"} counts one node for the object, 2 bytes for the name, and one node plus 2 bytes
    // for the string: two nodes and 4 bytes. Numbers, booleans and null cost their node alone.
    switch (value.type()) {
    case ordered_json::value_t::string:
        return per_value + value.get_ref<std::string const&>().size();
    case ordered_json::value_t::array: {
        size_t sum = per_value;
        for (auto const& item : value)
            sum += text_bytes(item);
        return sum;
    }
    case ordered_json::value_t::object: {
        size_t sum = per_value;
        for (auto const& [name, item] : value.items())
            sum += name.size() + text_bytes(item);
        return sum;
    }
    default:
        return per_value;
    }
}

namespace {

// On a const object, [] requires the name to exist, so contains() has to come first. It is also
// false for a value that is not an object.
bool has_id(ordered_json const& request, ordered_json const& id) { return request.contains("id") && request["id"] == id; }

} // namespace

PushOutcome PendingList::push(ordered_json request)
{
    // Counted before the lock is taken, because it walks the whole request and a large preview
    // would hold up the other threads.
    size_t const bytes = text_bytes(request);
    std::lock_guard lock(m_mutex);
    // On a mutable object, [] adds a null `id` when there is none, so requests without an id count
    // as duplicates of one another. The reference leads into `request` and must not be used after
    // the move below.
    auto const& id = request["id"];
    for (auto const& kept : m_requests)
        if (has_id(kept.request, id))
            return PushOutcome::AlreadyThere;
    // Both limits come after the search for duplicates, so a repeated id is answered AlreadyThere
    // even when the list is full.
    if (m_requests.size() >= MAX_PENDING)
        return PushOutcome::Full;
    // The right side is the room left. The min() stops the unsigned subtraction from wrapping when
    // a single large request has passed the limit: with a limit of 100 and 130 held, 100 - 100
    // leaves 0; with 60 held, a request of 40 still fits and one of 41 does not.
    if (!m_requests.empty() && bytes > m_max_bytes - std::min(m_bytes, m_max_bytes))
        return PushOutcome::TooLarge;
    m_requests.push_back({ std::move(request), bytes });
    m_bytes += bytes;
    return PushOutcome::Added;
}

bool PendingList::full_for(ordered_json const& id) const
{
    std::lock_guard lock(m_mutex);
    // Looks at the number of requests, not their bytes. The lock is released on return, so the
    // answer may be out of date by the next call; push() decides for itself.
    if (m_requests.size() < MAX_PENDING)
        return false;
    return std::none_of(m_requests.begin(), m_requests.end(), [&](Kept const& kept) { return has_id(kept.request, id); });
}

std::vector<ordered_json> PendingList::list() const
{
    // Every request is copied whole, previews included, while the lock is held; summaries() is the
    // lighter choice when those are not needed.
    std::lock_guard lock(m_mutex);
    std::vector<ordered_json> out;
    out.reserve(m_requests.size());
    for (auto const& kept : m_requests)
        out.push_back(kept.request);
    return out;
}

std::vector<ordered_json> PendingList::summaries() const
{
    std::lock_guard lock(m_mutex);
    std::vector<ordered_json> out;
    out.reserve(m_requests.size());
    for (auto const& kept : m_requests) {
        if (!kept.request.is_object()) {
            out.push_back(kept.request);
            continue;
        }
        ordered_json summary = ordered_json::object();
        for (auto const& [name, value] : kept.request.items()) {
            // Only top-level names are left out; a "preview" nested inside another member is
            // copied with it.
            if (name != "preview" && name != "sources")
                summary[name] = value;
        }
        out.push_back(std::move(summary));
    }
    return out;
}

std::optional<ordered_json> PendingList::take(std::string_view id)
{
    std::lock_guard lock(m_mutex);
    auto const it = std::find_if(m_requests.begin(), m_requests.end(), [&](Kept const& kept) {
        // The type is tested before get_ref(), which throws on anything but a string. A request
        // whose id is not text can therefore never be taken.
        auto const found = kept.request.find("id");
        return found != kept.request.end() && found->is_string() && found->get_ref<std::string const&>() == id;
    });
    if (it == m_requests.end())
        return std::nullopt;
    // Moved out before erase() destroys the slot. The size recorded by push() is subtracted, not a
    // fresh count, so m_bytes stays the exact sum of what remains.
    auto taken = std::move(it->request);
    m_bytes -= it->bytes;
    m_requests.erase(it);
    return taken;
}

PendingList& pending()
{
    static PendingList list;
    return list;
}

// ---- Serving ----

message::Reply handle_request(ServeTarget const& target, message::Message const& request, caller::CallerInfo const& who)
{
    // These names have to match SERVED_ACTIONS, which the manifest announces: a name added there
    // without a branch here would be announced and then answered as not served.
    if (request.action == "calendar.create")
        return serve_create(target, request, who);
    if (request.action == "calendar.import_ics")
        return serve_import(target, request, who);
    if (request.action == "calendar.agenda")
        return serve_agenda(target, request);
    if (request.action == "app.open")
        return serve_open(request);
    return message::error_reply(request.id, LinkError::not_served(request.action));
}

message::Reply handle_request(message::Message const& request, caller::CallerInfo const& who)
{
    // The state is looked up anew for each request. Before publish() it is null: an import or
    // agenda request is then answered "arrancando", while a create request needs no state and is
    // kept.
    return handle_request(ServeTarget { published_state(), &pending() }, request, who);
}

zeltocal::Result<ordered_json> agenda(lib::AppState const& state)
{
    using zeltocal::format_rfc3339_utc_offset;
    auto snapshot = ZC_TRY(zeltocal_core::engine::agenda(*state.engine, 8, 40));
    auto items = ordered_json::array();
    for (auto const& entry : snapshot.items) {
        ordered_json item { { "title", entry.title }, { "start", format_rfc3339_utc_offset(entry.start) },
            { "end", format_rfc3339_utc_offset(entry.end) }, { "all_day", entry.all_day },
            { "calendar", entry.calendar }, { "ink", entry.ink }, { "location", entry.location } };
        // `join` is left out of the item, not set to null, when the entry has none.
        if (entry.join)
            item["join"] = *entry.join;
        // The link names the event by its UID, the form the reminders and the interface use; the
        // object id would change with every sync that rewrites the event.
        item["link"] = entry.link;
        item["needs_response"] = entry.needs_response;
        items.push_back(std::move(item));
    }
    return ordered_json { { "generated", format_rfc3339_utc_offset(snapshot.generated) }, { "days", 7 },
        { "items", std::move(items) }, { "pending_invites", snapshot.pending_invites } };
}

void publish(std::shared_ptr<lib::AppState> state)
{
    // The stored cell is never freed, so a server thread may read it at any moment. On a second
    // call the exchange fails, the new cell is deleted and the first state stays. It is stored
    // before the server starts, so that served requests find it.
    auto* cell = new std::shared_ptr<lib::AppState>(std::move(state));
    std::shared_ptr<lib::AppState>* expected = nullptr;
    if (!g_state.compare_exchange_strong(expected, cell))
        delete cell;

    std::vector<std::string> actions(SERVED_ACTIONS.begin(), SERVED_ACTIONS.end());
    auto built = zeltocal_link::manifest::build("calendar", lib::VERSION, actions);
    // A manifest that could not be built is turned into a failed write, so both cases reach the
    // one warning below and start-up goes on.
    auto written = built ? zeltocal_link::manifest::publish(built.value())
                         : zeltocal_link::LinkResult<std::filesystem::path>(built.error());
    if (written)
        logger().info("link: manifiesto " + written.value().string());
    else
        logger().warn(std::string("link: sin manifiesto (") + written.error().code() + ")");

    zeltocal_link::handoff::sweep(HANDOFF_MAX_AGE);

    auto server = transport::serve("calendar", [](message::Message const& m, caller::CallerInfo const& who) {
        return handle_request(m, who);
    });
    if (!server) {
        logger().warn("link: sin servidor (" + server.error().message() + ")");
        return;
    }
    // The handle is stored for notify_agenda_changed(), which may run on another thread, hence the
    // lock. The server may already be answering requests by now; handle_request() does not use the
    // handle.
    std::lock_guard lock(g_server_mutex);
    g_server = std::move(server.value());
}

std::optional<std::string> link_arg(std::vector<std::string> const& args)
{
    for (size_t i = 0; i < args.size(); ++i) {
        // A last "--link" with nothing after it is passed over. The next argument is taken as it
        // stands, even if it begins with dashes.
        if (args[i] == "--link" && i + 1 < args.size())
            return args[i + 1];
        // 7 is the length of "--link="; nothing after the sign gives an empty value, not a missing
        // one.
        if (args[i].starts_with("--link="))
            return args[i].substr(7);
    }
    return std::nullopt;
}

message::Reply serve_message(ServeTarget const& target, std::string_view line, caller::CallerChannel channel)
{
    caller::CallerInfo who;
    who.channel = channel;
    // The row is dereferenced without a test, so the link library's table has to contain
    // "calendar".
    return transport::serve_request(*zeltocal_link::apps::by_code("calendar"), line, who,
        [&](message::Message const& m, caller::CallerInfo const& c) { return handle_request(target, m, c); });
}

void handle_link_arg(std::vector<std::string> const& args)
{
    auto const value = link_arg(args);
    if (!value)
        return;
    auto request = zeltocal_link::handoff::read_link_file(*value);
    if (!request) {
        logger().warn(std::string("link: --link rechazado (") + request.error().code() + ")");
        return;
    }
    // The request is written out as a line again so that it goes through serve_message() and its
    // checks, not straight to handle_request(). The state comes from publish(), so that has to run
    // earlier for an import to succeed.
    auto const reply = serve_message(ServeTarget { published_state(), &pending() },
        message::message_line(request.value()), caller::CallerChannel::LinkFile);
    logger().info("link: --link " + request.value().id + " → ok=" + (reply.ok ? "true" : "false"));
}

void notify_agenda_changed()
{
    std::lock_guard lock(g_server_mutex);
    if (g_server)
        (void)transport::notify(*g_server, "calendar.agenda");
}

// ---- Calling the siblings ----

zeltocal::Result<json> call_app(std::string_view app, std::string_view action, json payload,
    std::vector<OutgoingAttachment> const& attachments)
{
    // Made before the attachments are staged, because they are stored under its id. The "{}" is a
    // placeholder that the finished payload replaces below.
    auto request = message::Message::make("calendar", std::string(action), "{}");
    if (!attachments.empty()) {
        auto entries = json::array();
        for (auto const& file : attachments) {
            // The first file that cannot be staged ends the call before anything is sent.
            auto staged = zeltocal_link::handoff::stage_attachment(request.id, file.name, file.bytes);
            if (!staged)
                return zeltocal::fail(error_text(staged.error()));
            // The message carries only the path and the size; the bytes themselves stay in the
            // staged file.
            entries.push_back({ { "name", file.name }, { "mime", file.mime }, { "path", staged.value().string() },
                { "size", file.bytes.size() } });
        }
        // The payload has to be an object or null here, as [] with a name throws on other types.
        // An `attachments` member already present is replaced.
        payload["attachments"] = std::move(entries);
    }
    request.payload = payload.dump();
    auto reply = transport::call(app, request);
    if (!reply)
        return zeltocal::fail(error_text(reply.error()));
    // Reaching the sibling is not enough: it may answer with an error of its own, which is
    // returned in the same "code: message" form as a link failure.
    if (!reply.value().ok) {
        auto const& body = reply.value().error;
        return zeltocal::fail(body ? body->code + ": " + body->msg : std::string("error"));
    }
    auto const& result = reply.value().result;
    // A result that is not valid JSON comes back as a discarded value, not as an error; only an
    // absent one becomes null.
    return result ? json::parse(*result, nullptr, false) : json(nullptr);
}

zeltocal::Result<void> open_app(std::string_view app)
{
    ZC_TRY(call_app(app, "app.open", json::object()));
    return {};
}

bool app_serves(std::string_view app, std::string_view action)
{
    auto const found = zeltocal_link::manifest::find(app);
    return found && zeltocal_link::manifest::declares(*found, action);
}

ordered_json linked_apps()
{
    std::vector<ordered_json> entries;
    bool calendar_listed = false;
    // read_all keeps only manifests whose program exists.
    for (auto const& manifest : zeltocal_link::manifest::read_all()) {
        calendar_listed = calendar_listed || manifest.app == "calendar";
        entries.push_back(linked_app(manifest.app, manifest.actions));
    }
    // Covers the case where the calendar's own manifest was not among those read, for example
    // because publish() could not write it. The flag prevents a second entry.
    if (!calendar_listed) {
        entries.push_back(
            linked_app("calendar", std::vector<std::string>(SERVED_ACTIONS.begin(), SERVED_ACTIONS.end())));
    }
    // Unknown codes all rank 99, and the stable sort leaves them in the order they were read:
    // dock, x, mail becomes mail, dock, x.
    std::stable_sort(entries.begin(), entries.end(), [](ordered_json const& a, ordered_json const& b) {
        return app_rank(a["app"].get<std::string>()) < app_rank(b["app"].get<std::string>());
    });
    return ordered_json(entries);
}

} // namespace zeltocal_desktop_lib::link
