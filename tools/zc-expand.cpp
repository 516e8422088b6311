// zc-expand --from <UTC> --to <UTC>: reads one iCalendar document on standard input and prints the
// start of every occurrence that overlaps the window, one per line in ascending order: YYYYMMDD for
// all-day occurrences, YYYYMMDDTHHMMSSZ otherwise. Floating and all-day values are placed in the
// system zone (TZ). The occurrences are the calendar's own: a series whose rule is refused shows its
// DTSTART and RDATEs, with the warning on standard error, and a series with more than 5,000 instances
// in the window lists its first 5,000, saying on standard error after which one it stopped. A document the reader refuses gives exit
// status 1 and the error on standard error; wrong arguments (a value that is no date or instant, --from
// after --to) give exit status 2, naming the argument and what is wrong with it.

#include <zeltocal_tools/tool_main.h>

#include <zeltocal/time.h>
#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/recur.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using namespace zeltocal_core;

constexpr zeltocal_tools::Tool tool { "zc-expand", "--from AAAAMMDD[THHMMSSZ] --to AAAAMMDD[THHMMSSZ] < documento.ics" };

std::optional<zeltocal::Instant> parse_utc(std::string_view text)
{
    if (text.size() == 8) {
        auto when = model::When::parse(text, std::nullopt, std::nullopt);
        if (!when || !when->is_date())
            return std::nullopt;
        return zeltocal::Instant::from_unix(zeltocal::days_from_date(when->date) * 86400);
    }
    if (text.empty() || text.back() != 'Z')
        return std::nullopt;
    auto local = model::parse_datetime(text);
    if (!local)
        return std::nullopt;
    return zeltocal::Instant::from_unix(local->as_utc_seconds());
}

// Calls `f` with the events of each UID in turn, in order of first appearance and in document order
// within, as model::split_by_uid groups them; an event without UID is a series of its own. The events
// of a UID that stand together, as they do in most documents, are handed over where they are;
// scattered ones are gathered into a copy.
template<typename F>
void for_each_series(std::vector<model::Event> const& events, F&& f)
{
    std::unordered_map<std::string_view, size_t> group_of;
    std::vector<std::vector<size_t>> groups;
    for (size_t i = 0; i < events.size(); ++i) {
        auto const& uid = events[i].uid;
        if (uid.empty()) {
            groups.push_back({ i });
            continue;
        }
        auto [entry, fresh] = group_of.try_emplace(uid, groups.size());
        if (fresh)
            groups.emplace_back();
        groups[entry->second].push_back(i);
    }
    std::vector<model::Event> gathered;
    for (auto const& at : groups) {
        if (at.back() - at.front() + 1 == at.size()) {
            f(std::span<model::Event const>(events).subspan(at.front(), at.size()));
            continue;
        }
        gathered.clear();
        for (size_t i : at)
            gathered.push_back(events[i]);
        f(std::span<model::Event const>(gathered));
    }
}

int run(int argc, char** argv)
{
    if (auto answered = tool.help_or_version(argc, argv))
        return *answered;
    std::optional<zeltocal::Instant> from, to;
    std::string_view from_text, to_text;
    for (int i = 1; i < argc; ++i) {
        std::string_view const arg = argv[i];
        if (arg != "--from" && arg != "--to")
            return tool.unexpected(arg);
        auto& value = arg == "--from" ? from : to;
        if (value)
            return tool.refuse(std::string(arg) + ": dado dos veces");
        if (i + 1 == argc)
            return tool.refuse(std::string(arg) + ": falta su valor");
        std::string_view const text = argv[++i];
        value = parse_utc(text);
        if (!value)
            return tool.refuse(std::string(arg) + ": «" + std::string(text)
                + "» no es una fecha AAAAMMDD ni un instante AAAAMMDDTHHMMSSZ");
        (arg == "--from" ? from_text : to_text) = text;
    }
    if (!from)
        return tool.refuse("falta --from");
    if (!to)
        return tool.refuse("falta --to");
    if (*to < *from)
        return tool.refuse("--from: " + std::string(from_text) + " es posterior a --to " + std::string(to_text));

    auto calendar = zeltocal_tools::read_calendar_from_stdin(tool);
    if (!calendar)
        return 1;
    auto const fallback = model::system_zone();

    // The starts are gathered as values and sorted before any text is made, so that the sort moves
    // small records instead of strings.
    struct Start {
        zeltocal::Instant at;
        std::optional<zeltocal::Date> date; // all-day occurrences
    };
    auto const shown = [&](model::When const& value) {
        if (value.is_date())
            return zeltocal::format_compact_date(value.date);
        auto const at = value.to_utc(fallback);
        return zeltocal::format_compact_datetime(zeltocal::LocalDateTime::from_utc_seconds(at.seconds)) + "Z";
    };
    std::vector<Start> starts;
    std::optional<model::When> cut_after;
    for_each_series(calendar->events, [&](std::span<model::Event const> series) {
        for (auto const& o : recur::expand(series, *from, *to, fallback, &cut_after))
            starts.push_back(Start { o.start, o.all_day ? o.start_date : std::nullopt });
        if (cut_after) {
            auto const& uid = series.front().uid;
            std::cerr << "zc-expand: la serie " << (uid.empty() ? "sin UID" : uid) << " pasa de " << recur::kMaxInstances
                      << " repeticiones en el intervalo; la lista se corta tras la de " << shown(*cut_after) << "\n";
        }
    });
    std::stable_sort(starts.begin(), starts.end(), [](Start const& a, Start const& b) { return a.at < b.at; });
    std::string out;
    out.reserve(starts.size() * 17);
    for (auto const& s : starts) {
        if (s.date) {
            out += zeltocal::format_compact_date(*s.date);
        } else {
            out += zeltocal::format_compact_datetime(zeltocal::LocalDateTime::from_utc_seconds(s.at.seconds));
            out += 'Z';
        }
        out += '\n';
    }
    zeltocal_tools::write_and_exit(out, 0, tool.name);
}

} // namespace

int main(int argc, char** argv)
{
    return zeltocal_tools::guarded_main(tool, run, argc, argv);
}
