#include "link/link.h"

#include "state/app_handle.h"
#include "state/identity.h"

#include <zeltocal/log.h>
#include <zeltocal/text.h>
#include <zeltocal/time.h>
#include <zeltocal_link/manifest.h>

namespace zeltocal_desktop_lib::link {

namespace {

constexpr std::string_view DAY_PREFIX = "zeltocal://day/";

zeltocal::log::Logger logger() { return zeltocal::log::Logger(lib::LOG_TARGET); }

bool digits(std::string_view s)
{
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return !s.empty();
}

} // namespace

zeltocal::Result<std::optional<std::string>> day_of_link(std::string_view link)
{
    if (!link.starts_with(DAY_PREFIX))
        return std::optional<std::string> {};
    auto const date = link.substr(DAY_PREFIX.size());
    // Exactly YYYY-MM-DD, a real day of the calendar.
    if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !digits(date.substr(0, 4)) || !digits(date.substr(5, 2))
        || !digits(date.substr(8, 2)))
        return zeltocal::fail("fecha no válida");
    int const year = (date[0] - '0') * 1000 + (date[1] - '0') * 100 + (date[2] - '0') * 10 + (date[3] - '0');
    unsigned const month = unsigned((date[5] - '0') * 10 + (date[6] - '0'));
    unsigned const day = unsigned((date[8] - '0') * 10 + (date[9] - '0'));
    if (!zeltocal::is_valid_date(year, month, day))
        return zeltocal::fail("fecha no válida");
    return std::optional<std::string>(std::string(date));
}

std::string open_link_payload(std::string const& link, std::optional<std::string> const& day)
{
    std::string out = "{\"link\":";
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
    auto day = day_of_link(link);
    if (!day) {
        logger().warn("link: día no válido en " + zeltocal::text::decode_utf8_lossy(link));
        return;
    }
    auto payload = open_link_payload(link, day.value());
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
    std::lock_guard lock(m_mutex);
    m_ready = true;
    for (auto& payload : m_queued_payloads)
        lib::emit("open-link", std::move(payload));
    m_queued_payloads.clear();
}

LinkQueue& queue()
{
    static LinkQueue q;
    return q;
}

void open_link(std::string const& link) { queue().open_link(link); }

void flush_queued_links() { queue().flush(); }

bool app_serves(std::string_view app, std::string_view action)
{
    auto const found = zeltocal_link::manifest::find(app);
    return found && zeltocal_link::manifest::declares(*found, action);
}

void publish()
{
    logger().warn("link: sin manifiesto (el enlace con las otras aplicaciones llega más adelante)");
}

void handle_link_arg(std::vector<std::string> const& args)
{
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--link") {
            logger().warn("link: --link rechazado (esta compilación aún no sirve peticiones del enlace; llega más adelante)");
            return;
        }
    }
}

void notify_agenda_changed() { }

} // namespace zeltocal_desktop_lib::link
