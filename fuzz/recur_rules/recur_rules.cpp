// The rule reader and expander. The first eight bytes choose the window and the instance limit;
// the rest is a document whose first few events are expanded over that window through the rule
// set, through recur::instants and through recur::expand. Every listing is strictly ascending and
// stays inside its window and limit. The time each input may take is given to libFuzzer (flags).

#include "fuzz_target.h"

#include <zeltocal_core/model/calendar.h>
#include <zeltocal_core/model/zone.h>
#include <zeltocal_core/recur.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <span>

namespace model = zeltocal_core::model;
namespace recur = zeltocal_core::recur;

namespace {

struct Window {
    int32_t offset_hours = 0; // from the event's start
    uint16_t days = 0;
    uint16_t limit = 0;
};

model::Zone const& fallback_zone()
{
    // A zone with daylight-saving changes, so that floating and all-day series meet gaps and overlaps.
    static model::Zone const zone = model::find_zone("Europe/Madrid").value_or(model::utc_zone());
    return zone;
}

// The master's rule set as the expander builds it, or nothing when its rule cannot be used.
std::optional<recur::RuleSet> rule_set_of(model::Event const& e)
{
    auto const& fallback = fallback_zone();
    if (!e.rrule)
        return std::nullopt;
    auto rule = recur::Rule::parse(recur::normalise_rrule(*e.rrule, e.dtstart, fallback));
    auto const start = recur::rrule_datetime(e.dtstart, e.dtstart, fallback);
    if (rule.is_error() || !start)
        return std::nullopt;
    auto const kind = e.dtstart.is_date() ? recur::StartKind::Date : recur::StartKind::DateTime;
    auto const zone = e.dtstart.is_date() ? model::utc_zone() : e.dtstart.zone(fallback);
    auto set = recur::RuleSet::build(rule.release_value(), *start, zone, kind);
    if (set.is_error())
        return std::nullopt;
    for (auto const& w : e.rdate)
        if (auto const t = recur::rrule_datetime(w, e.dtstart, fallback))
            set.value().add_rdate(*t);
    for (auto const& w : e.exdate)
        if (auto const t = recur::rrule_datetime(w, e.dtstart, fallback))
            set.value().add_exdate(*t);
    return set.release_value();
}

void check_rule_set(recur::RuleSet const& set, zeltocal::Instant from, zeltocal::Instant to, size_t limit)
{
    auto const listing = set.list(from, to, limit);
    ZC_FUZZ_CHECK(listing.instants.size() <= limit);
    for (size_t i = 0; i < listing.instants.size(); ++i) {
        ZC_FUZZ_CHECK(listing.instants[i].at >= from && listing.instants[i].at <= to);
        if (i > 0)
            ZC_FUZZ_CHECK(listing.instants[i - 1].at < listing.instants[i].at);
    }
}

} // namespace

ZC_FUZZ_TARGET(recur_rules)
{
    if (size < 8)
        return 0;
    Window window;
    std::memcpy(&window.offset_hours, data, 4);
    std::memcpy(&window.days, data + 4, 2);
    std::memcpy(&window.limit, data + 6, 2);
    size_t const limit = std::clamp<size_t>(window.limit, 1, recur::kMaxInstances);

    auto doc = model::parse(zeltocal_fuzz::as_text(data + 8, size - 8));
    if (doc.is_error())
        return 0;
    auto const& events = doc.value().events;
    auto const& fallback = fallback_zone();
    size_t const count = std::min<size_t>(events.size(), 4);
    for (size_t i = 0; i < count; ++i) {
        auto const& e = events[i];
        auto const from = zeltocal::Instant::from_unix(e.dtstart.timestamp(fallback) + int64_t(window.offset_hours) * 3600);
        auto const to = zeltocal::Instant::from_unix(from.seconds + int64_t(window.days) * 86400);
        auto const set = rule_set_of(e);
        if (set)
            check_rule_set(*set, from, to, limit);

        // A rule's listing is ascending. Without a usable rule the series is the DTSTART and then
        // the RDATEs in document order, each instance once.
        auto const listed = recur::instants(e, from, to, fallback);
        ZC_FUZZ_CHECK(listed.size() <= recur::kMaxInstances);
        if (set) {
            for (size_t j = 1; j < listed.size(); ++j)
                ZC_FUZZ_CHECK(listed[j - 1].to_utc(fallback) < listed[j].to_utc(fallback));
        } else {
            std::set<int64_t> seen;
            for (auto const& w : listed)
                ZC_FUZZ_CHECK(seen.insert(w.timestamp(fallback)).second);
        }

        auto const occurrences = recur::expand(std::span(events.data() + i, 1), from, to, fallback);
        for (size_t j = 1; j < occurrences.size(); ++j)
            ZC_FUZZ_CHECK(occurrences[j - 1].start <= occurrences[j].start);
    }
    auto const all = recur::expand(std::span(events.data(), count), zeltocal::Instant::from_unix(0),
        zeltocal::Instant::from_unix(4'102'444'800), fallback);
    for (size_t j = 1; j < all.size(); ++j)
        ZC_FUZZ_CHECK(all[j - 1].start <= all[j].start);
    return 0;
}
