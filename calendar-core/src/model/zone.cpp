#include <zeltocal_core/model/zone.h>

#include "model/tzif.h"

#include <zeltocal/text.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace zeltocal_core::model {

namespace {

namespace fs = std::filesystem;

// The largest TZif file read; real ones stay far below.
constexpr std::streamsize max_tzif_size = 1 << 20;

std::string zoneinfo_dir()
{
    char const* dir = std::getenv("TZDIR");
    if (dir && *dir)
        return dir;
    return "/usr/share/zoneinfo";
}

// The file's bytes; nothing when it cannot be read or holds more than `limit` bytes. Read in blocks,
// so that a small file costs no buffer of the limit's size: zeroing 16 MiB for the zone list was most
// of the start of a short-lived tool.
std::optional<std::string> read_file(std::string const& path, std::streamsize limit)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    constexpr std::streamsize block = 64 << 10;
    std::string out;
    for (;;) {
        auto const held = std::streamsize(out.size());
        auto const want = std::min(block, limit + 1 - held);
        out.resize(size_t(held + want));
        in.read(out.data() + held, want);
        auto const got = in.gcount();
        out.resize(size_t(held + got));
        if (std::streamsize(out.size()) > limit || in.bad())
            return std::nullopt;
        if (got < want)
            return out;
    }
}

std::shared_ptr<ZoneData const> fixed_utc_data() {
    static auto const data = std::make_shared<ZoneData const>();
    return data;
}

struct Database {
    std::string dir;
    std::vector<std::string> names;

    std::mutex mutex;
    // Guarded by mutex: the data of every name asked for so far (null when it could not be read).
    std::map<std::string, std::shared_ptr<ZoneData const>, std::less<>> loaded;
};

// The names that tzdata.zi defines: "Z name ..." lines are zones, "L target name" lines are links.
// Fields are separated by single spaces. Most lines are rules, which are passed over by their first
// byte, so that reading the list costs little at the start of a short-lived program.
void add_zone_names(std::string_view text, std::vector<std::string>& names)
{
    // The `index`th field (from 0) of the line, if it has one.
    auto field = [](std::string_view line, size_t index) -> std::optional<std::string_view> {
        for (; index > 0; --index) {
            size_t const space = line.find(' ');
            if (space == std::string_view::npos)
                return std::nullopt;
            line.remove_prefix(space + 1);
        }
        return line.substr(0, line.find(' '));
    };
    while (!text.empty()) {
        size_t const end = text.find('\n');
        std::string_view const line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.size() < 2 || line[1] != ' ' || (line[0] != 'Z' && line[0] != 'L'))
            continue;
        if (auto const name = field(line, line[0] == 'Z' ? 1 : 2))
            names.emplace_back(*name);
    }
}

Database& database()
{
    static Database* const db = [] {
        auto* d = new Database;
        d->dir = zoneinfo_dir();
        if (auto const text = read_file(d->dir + "/tzdata.zi", 16 << 20))
            add_zone_names(*text, d->names);
        d->names.emplace_back("UTC");
        d->names.emplace_back("Etc/UTC");
        std::sort(d->names.begin(), d->names.end());
        d->names.erase(std::unique(d->names.begin(), d->names.end()), d->names.end());
        return d;
    }();
    return *db;
}

std::shared_ptr<ZoneData const> load(Database& db, std::string_view name)
{
    std::lock_guard lock(db.mutex);
    if (auto it = db.loaded.find(name); it != db.loaded.end())
        return it->second;
    std::shared_ptr<ZoneData const> data;
    if (auto const bytes = read_file(db.dir + "/" + std::string(name), max_tzif_size)) {
        auto parsed = parse_tzif(*bytes);
        if (parsed)
            data = std::make_shared<ZoneData const>(parsed.release_value());
    }
    // UTC stays usable on a machine whose database lacks it or cannot be read.
    if (!data && (name == "UTC" || name == "Etc/UTC"))
        data = fixed_utc_data();
    db.loaded.emplace(std::string(name), data);
    return data;
}

// Windows zone names and their IANA zones, searched in this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 91> windows_zones { {
    { "Dateline Standard Time", "Etc/GMT+12" },
    { "UTC-11", "Etc/GMT+11" },
    { "Hawaiian Standard Time", "Pacific/Honolulu" },
    { "Alaskan Standard Time", "America/Anchorage" },
    { "Pacific Standard Time (Mexico)", "America/Tijuana" },
    { "Pacific Standard Time", "America/Los_Angeles" },
    { "US Mountain Standard Time", "America/Phoenix" },
    { "Mountain Standard Time (Mexico)", "America/Mazatlan" },
    { "Mountain Standard Time", "America/Denver" },
    { "Central America Standard Time", "America/Guatemala" },
    { "Central Standard Time", "America/Chicago" },
    { "Central Standard Time (Mexico)", "America/Mexico_City" },
    { "Canada Central Standard Time", "America/Regina" },
    { "SA Pacific Standard Time", "America/Bogota" },
    { "Eastern Standard Time (Mexico)", "America/Cancun" },
    { "Eastern Standard Time", "America/New_York" },
    { "US Eastern Standard Time", "America/Indianapolis" },
    { "Venezuela Standard Time", "America/Caracas" },
    { "Paraguay Standard Time", "America/Asuncion" },
    { "Atlantic Standard Time", "America/Halifax" },
    { "Central Brazilian Standard Time", "America/Cuiaba" },
    { "SA Western Standard Time", "America/La_Paz" },
    { "Pacific SA Standard Time", "America/Santiago" },
    { "Newfoundland Standard Time", "America/St_Johns" },
    { "E. South America Standard Time", "America/Sao_Paulo" },
    { "Argentina Standard Time", "America/Buenos_Aires" },
    { "SA Eastern Standard Time", "America/Cayenne" },
    { "Greenland Standard Time", "America/Godthab" },
    { "Montevideo Standard Time", "America/Montevideo" },
    { "UTC-02", "Etc/GMT+2" },
    { "Azores Standard Time", "Atlantic/Azores" },
    { "Cape Verde Standard Time", "Atlantic/Cape_Verde" },
    { "UTC", "Etc/UTC" },
    { "Coordinated Universal Time", "Etc/UTC" },
    { "GMT Standard Time", "Europe/London" },
    { "Greenwich Standard Time", "Atlantic/Reykjavik" },
    { "Morocco Standard Time", "Africa/Casablanca" },
    { "W. Europe Standard Time", "Europe/Berlin" },
    { "Central Europe Standard Time", "Europe/Budapest" },
    { "Romance Standard Time", "Europe/Paris" },
    { "Central European Standard Time", "Europe/Warsaw" },
    { "W. Central Africa Standard Time", "Africa/Lagos" },
    { "Jordan Standard Time", "Asia/Amman" },
    { "GTB Standard Time", "Europe/Bucharest" },
    { "Middle East Standard Time", "Asia/Beirut" },
    { "Egypt Standard Time", "Africa/Cairo" },
    { "E. Europe Standard Time", "Europe/Chisinau" },
    { "Syria Standard Time", "Asia/Damascus" },
    { "South Africa Standard Time", "Africa/Johannesburg" },
    { "FLE Standard Time", "Europe/Kiev" },
    { "Israel Standard Time", "Asia/Jerusalem" },
    { "Kaliningrad Standard Time", "Europe/Kaliningrad" },
    { "Arabic Standard Time", "Asia/Baghdad" },
    { "Turkey Standard Time", "Europe/Istanbul" },
    { "Arab Standard Time", "Asia/Riyadh" },
    { "Belarus Standard Time", "Europe/Minsk" },
    { "Russian Standard Time", "Europe/Moscow" },
    { "E. Africa Standard Time", "Africa/Nairobi" },
    { "Iran Standard Time", "Asia/Tehran" },
    { "Arabian Standard Time", "Asia/Dubai" },
    { "Azerbaijan Standard Time", "Asia/Baku" },
    { "Georgian Standard Time", "Asia/Tbilisi" },
    { "Caucasus Standard Time", "Asia/Yerevan" },
    { "Afghanistan Standard Time", "Asia/Kabul" },
    { "West Asia Standard Time", "Asia/Tashkent" },
    { "Pakistan Standard Time", "Asia/Karachi" },
    { "India Standard Time", "Asia/Calcutta" },
    { "Sri Lanka Standard Time", "Asia/Colombo" },
    { "Nepal Standard Time", "Asia/Katmandu" },
    { "Central Asia Standard Time", "Asia/Almaty" },
    { "Bangladesh Standard Time", "Asia/Dhaka" },
    { "Myanmar Standard Time", "Asia/Rangoon" },
    { "SE Asia Standard Time", "Asia/Bangkok" },
    { "North Asia Standard Time", "Asia/Krasnoyarsk" },
    { "China Standard Time", "Asia/Shanghai" },
    { "Singapore Standard Time", "Asia/Singapore" },
    { "W. Australia Standard Time", "Australia/Perth" },
    { "Taipei Standard Time", "Asia/Taipei" },
    { "Tokyo Standard Time", "Asia/Tokyo" },
    { "Korea Standard Time", "Asia/Seoul" },
    { "Cen. Australia Standard Time", "Australia/Adelaide" },
    { "AUS Central Standard Time", "Australia/Darwin" },
    { "E. Australia Standard Time", "Australia/Brisbane" },
    { "AUS Eastern Standard Time", "Australia/Sydney" },
    { "West Pacific Standard Time", "Pacific/Port_Moresby" },
    { "Tasmania Standard Time", "Australia/Hobart" },
    { "Vladivostok Standard Time", "Asia/Vladivostok" },
    { "Central Pacific Standard Time", "Pacific/Guadalcanal" },
    { "New Zealand Standard Time", "Pacific/Auckland" },
    { "Fiji Standard Time", "Pacific/Fiji" },
    { "Tonga Standard Time", "Pacific/Tongatapu" },
} };

// The local wall-clock time of an instant in a zone, whole seconds.
zeltocal::LocalDateTime local_of(int64_t unix_seconds, int32_t offset)
{
    return zeltocal::LocalDateTime::from_utc_seconds(unix_seconds + offset);
}

ical::Component observance(std::string_view kind, int64_t change_at, int32_t from, int32_t to)
{
    ical::Component c(kind);
    auto const local = local_of(change_at, from);
    c.add(ical::Property("DTSTART", zeltocal::format_compact_datetime(local)));
    c.add(ical::Property("TZOFFSETFROM", format_offset(from)));
    c.add(ical::Property("TZOFFSETTO", format_offset(to)));
    static constexpr std::array<char const*, 7> weekdays { "SU", "MO", "TU", "WE", "TH", "FR", "SA" };
    unsigned const month = unsigned(local.date.month());
    unsigned const day = unsigned(local.date.day());
    int const year = int(local.date.year());
    // The last such weekday of its month when a week later is another month.
    int const ordinal = day + 7 > zeltocal::days_in_month(year, month) ? -1 : int((day - 1) / 7 + 1);
    c.add(ical::Property("RRULE",
        "FREQ=YEARLY;BYMONTH=" + std::to_string(month) + ";BYDAY=" + std::to_string(ordinal)
            + weekdays[zeltocal::weekday_index(local.date)]));
    return c;
}

} // namespace

Zone::Zone(std::string name, std::shared_ptr<ZoneData const> data)
    : m_name(std::move(name))
    , m_data(data ? std::move(data) : fixed_utc_data())
{
}

int32_t Zone::offset_at(int64_t unix_seconds) const { return m_data->offset_at(unix_seconds); }

LocalOffsets Zone::offsets_at_local(zeltocal::LocalDateTime const& local) const
{
    // A local time L exists with offset o exactly when the instant L - o has offset o. Every offset
    // worth trying is in force somewhere within 27 hours of L read as UTC, since no offset exceeds
    // 26 hours.
    int64_t const l = local.as_utc_seconds();
    constexpr int64_t reach = 27 * 3600;
    auto candidates = m_data->offsets_in(l - reach, l + reach);
    // One offset in force over the whole reach (the usual case, away from a change) is the answer:
    // L - o lies inside the reach.
    if (candidates.count == 1 && candidates.values[0] >= -reach && candidates.values[0] <= reach) {
        LocalOffsets out;
        out.count = 1;
        out.offsets[0] = candidates.values[0];
        return out;
    }
    // Larger offsets first, so the earlier instant comes first.
    std::sort(candidates.values, candidates.values + candidates.count, std::greater<>());
    LocalOffsets out;
    for (int i = 0; i < candidates.count && out.count < 2; ++i) {
        int32_t const o = candidates.values[i];
        if (m_data->offset_at(l - o) == o)
            out.offsets[out.count++] = o;
    }
    return out;
}

std::vector<std::string> const& zone_names() { return database().names; }

std::optional<Zone> find_zone(std::string_view name)
{
    auto& db = database();
    if (!std::binary_search(db.names.begin(), db.names.end(), name))
        return std::nullopt;
    auto data = load(db, name);
    if (!data)
        return std::nullopt;
    return Zone(std::string(name), std::move(data));
}

Zone utc_zone()
{
    if (auto z = find_zone("UTC"))
        return *z;
    return Zone("UTC", fixed_utc_data());
}

std::optional<Zone> zone_from_tzif(std::string name, std::string_view bytes)
{
    auto parsed = parse_tzif(bytes);
    if (!parsed)
        return std::nullopt;
    return Zone(std::move(name), std::make_shared<ZoneData const>(parsed.release_value()));
}

namespace {

std::optional<Zone> resolve_tzid_uncached(std::string_view tzid)
{
    auto text = zeltocal::text::trim(tzid);
    while (!text.empty() && text.front() == '"')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '"')
        text.remove_suffix(1);
    text = zeltocal::text::trim(text);
    if (text.empty())
        return std::nullopt;

    if (auto z = find_zone(text))
        return z;
    for (auto const& [windows, iana] : windows_zones) {
        if (zeltocal::text::iequals_ascii(text, windows))
            return find_zone(iana);
    }
    auto const segments = zeltocal::text::split(text, '/');
    size_t const most = std::min<size_t>(3, segments.size());
    for (size_t take = most; take >= 1; --take) {
        std::string joined;
        size_t const first = segments.size() - take;
        for (size_t i = first; i < segments.size(); ++i) {
            if (i > first)
                joined += '/';
            joined += segments[i];
        }
        if (auto z = find_zone(joined))
            return z;
    }
    return std::nullopt;
}

} // namespace

std::optional<Zone> resolve_tzid(std::string_view tzid)
{
    // The answer for a text depends only on the database, whose names and zones are read once per
    // process, so each thread keeps its latest answers: expanding a series resolves the same TZID
    // for every instance, and this spares the name search and the database's mutex each time.
    struct Recent {
        std::string tzid;
        std::optional<Zone> zone;
    };
    constexpr size_t kRecent = 4;
    thread_local std::array<std::optional<Recent>, kRecent> recent;
    thread_local size_t next_slot = 0;
    for (auto const& r : recent) {
        if (r && r->tzid == tzid)
            return r->zone;
    }
    auto zone = resolve_tzid_uncached(tzid);
    recent[next_slot] = Recent { std::string(tzid), zone };
    next_slot = (next_slot + 1) % kRecent;
    return zone;
}

Zone system_zone_from(SystemZoneSources const& sources)
{
    if (sources.tz && zeltocal::text::is_valid_utf8(*sources.tz)) {
        std::string_view tz = *sources.tz;
        while (!tz.empty() && tz.front() == ':')
            tz.remove_prefix(1);
        if (auto z = resolve_tzid(tz))
            return *z;
    }
    // The link names its zone by a path that ends ".../zoneinfo/<name>".
    std::error_code ec;
    auto const target = fs::read_symlink(sources.localtime_link, ec);
    if (!ec) {
        std::string const path = target.string();
        auto const at = path.rfind("zoneinfo/");
        if (at != std::string::npos) {
            if (auto z = resolve_tzid(std::string_view(path).substr(at + 9)))
                return *z;
        }
    }
    if (auto const text = read_file(sources.timezone_file, 4096)) {
        auto const line = std::string_view(*text).substr(0, text->find('\n'));
        if (zeltocal::text::is_valid_utf8(line)) {
            if (auto z = resolve_tzid(line))
                return *z;
        }
    }
    return utc_zone();
}

Zone system_zone()
{
    SystemZoneSources sources;
    if (char const* tz = std::getenv("TZ"))
        sources.tz = tz;
    return system_zone_from(sources);
}

std::string format_offset(int32_t offset_seconds)
{
    int64_t const abs = offset_seconds < 0 ? -int64_t(offset_seconds) : int64_t(offset_seconds);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%c%02lld%02lld", offset_seconds < 0 ? '-' : '+', (long long)(abs / 3600),
        (long long)(abs % 3600 / 60));
    return buf;
}

ical::Component vtimezone(std::string_view tzid, Zone const& zone, int year)
{
    year = std::clamp(year, 1, 9999);
    ical::Component out("VTIMEZONE");
    out.add(ical::Property("TZID", std::string(tzid)));

    struct Change {
        int64_t at; // whole seconds of the instant found
        int32_t from;
        int32_t to;
    };
    std::vector<Change> changes;
    int64_t const start = zeltocal::days_from_date(zeltocal::make_date(year, 1, 1)) * 86400;
    int64_t const bound = zeltocal::days_from_date(zeltocal::make_date(year, 12, 31)) * 86400 + 23 * 3600;
    int32_t previous = zone.offset_at(start);
    for (int64_t t = start; t < bound; t += 86400) {
        int64_t const candidate = t + 86400;
        int32_t const next = zone.offset_at(candidate);
        if (next == previous)
            continue;
        // Bisection to the nanosecond, counted from t: a day is 8.64e13 ns, far inside 64 bits.
        constexpr int64_t ns = 1000000000;
        int64_t lo = 0;
        int64_t hi = 86400 * ns;
        while (hi - lo >= 2 * ns) {
            int64_t const mid = lo + (hi - lo) / 2;
            if (zone.offset_at(t + mid / ns) == previous)
                lo = mid;
            else
                hi = mid;
        }
        changes.push_back({ t + hi / ns, previous, next });
        previous = next;
    }

    if (changes.empty()) {
        ical::Component standard("STANDARD");
        int32_t const offset = zone.offset_at(start);
        standard.add(ical::Property("DTSTART", "19700101T000000"));
        standard.add(ical::Property("TZOFFSETFROM", format_offset(offset)));
        standard.add(ical::Property("TZOFFSETTO", format_offset(offset)));
        out.components.push_back(std::move(standard));
        return out;
    }
    int32_t largest = changes.front().to;
    for (auto const& c : changes)
        largest = std::max(largest, c.to);
    for (auto const& c : changes) {
        bool const daylight = c.to > c.from && c.to == largest;
        out.components.push_back(observance(daylight ? "DAYLIGHT" : "STANDARD", c.at, c.from, c.to));
    }
    return out;
}

} // namespace zeltocal_core::model
