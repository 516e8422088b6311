#pragma once

#include <zeltocal/random.h>
#include <zeltocal/time.h>
#include <zeltocal_core/ical.h>
#include <zeltocal_core/model/when.h>
#include <zeltocal_core/model/zone.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The event record: one VEVENT of one calendar object, and its mapping to and from the iCalendar
// tree. Nothing here touches files or the network, takes a lock or logs; every function may be
// called from any thread.
namespace zeltocal_core::model {

// Participation status of an attendee, with its iCalendar text.
struct PartStat {
    enum Value : uint8_t { NeedsAction, Accepted, Declined, Tentative, Delegated };

    Value value = NeedsAction;

    constexpr PartStat() = default;
    constexpr PartStat(Value v)
        : value(v)
    {
    }

    // ASCII upper-cases the text (no trimming); unknown texts, "NEEDS-ACTION" included, give
    // NeedsAction. Never fails.
    static PartStat parse(std::string_view text);
    // "NEEDS-ACTION", "ACCEPTED", "DECLINED", "TENTATIVE" or "DELEGATED".
    std::string_view text() const;

    bool operator==(PartStat const&) const = default;
};

// The organizer.
struct Person {
    std::string email; // without a mailto: prefix
    std::string name;  // the CN parameter; empty when none

    bool operator==(Person const&) const = default;
};

// One ATTENDEE line.
struct Attendee {
    std::string email;
    std::string name;
    PartStat partstat;
    std::string role;
    bool rsvp = false;
    std::vector<ical::Param> params; // every parameter but CN, PARTSTAT, ROLE and RSVP, in order

    static Attendee from_property(ical::Property const& property);
    // The same, taking the strings over from a property the caller discards.
    static Attendee from_property(ical::Property&& property);
    bool operator==(Attendee const&) const = default;
};

std::optional<Attendee> clone_attendee(std::optional<Attendee> const& attendee);

// When an alarm fires: minutes from the start (or the end) of the event, or a fixed UTC time.
struct Trigger {
    enum class Kind { Relative, Absolute };

    // Whole minutes from the anchor, negative before it. Stays within +-kMaxMinutes, the range in
    // which minutes x 60 seconds fits a Duration.
    static constexpr int64_t kMaxMinutes = 153'722'867'280'912;

    Kind kind = Kind::Relative;
    int64_t minutes = 0;        // Relative
    bool related_end = false;   // Relative: anchored at the end of the event
    zeltocal::Instant at {};    // Absolute

    static Trigger relative(int64_t minutes, bool related_end);
    static Trigger absolute(zeltocal::Instant at);
    bool operator==(Trigger const&) const = default;
};

// One VALARM.
struct Alarm {
    std::string action = "DISPLAY"; // ASCII upper-case
    std::string description;
    std::vector<ical::Property> properties; // all but ACTION, DESCRIPTION and TRIGGER, in order
    Trigger trigger;

    // A display reminder the given number of minutes before the start.
    static Alarm display(int64_t minutes);
    bool operator==(Alarm const&) const = default;
};

// One VEVENT. Texts are UTF-8; an absent field is an empty optional. A plain value: copies are deep.
struct Event {
    std::string uid;
    std::string summary;
    std::string description;
    std::string location;
    When dtstart;
    std::optional<When> dtend;
    std::optional<Duration> duration;
    std::optional<When> recurrence_id;
    bool this_and_future = false;
    std::optional<std::string> rrule;
    std::vector<When> rdate;
    // The RDATE values written as periods. Each one's start is also in `rdate`, which alone says
    // which instances exist: a period whose start is no longer there is neither expanded nor written.
    std::vector<Period> rdate_periods;
    std::vector<When> exdate;
    std::optional<std::string> status;
    std::optional<std::string> transp;
    std::optional<std::string> class_;
    std::optional<std::string> url;
    std::optional<std::string> color;
    std::optional<Person> organizer;
    std::vector<Attendee> attendees;
    std::vector<Alarm> alarms;
    std::vector<std::string> categories;
    int64_t sequence = 0;
    std::optional<zeltocal::Instant> created;
    std::optional<zeltocal::Instant> last_modified;
    std::optional<zeltocal::Instant> dtstamp;
    std::vector<ical::Property> properties;  // unrecognised properties, verbatim, in order
    std::vector<ical::Component> components; // sub-components that are not alarms, verbatim, in order

    // A record with these four fields set (dtend present) and everything else empty.
    static Event make(std::string uid, std::string summary, When start, When end);
    Event clone() const { return *this; }

    // The first attendee whose address equals one of the identities, ASCII case-insensitively.
    std::optional<Attendee> attendee_for(std::span<std::string const> identities) const;
    // The event's length; dates and floating values are placed in the given zone.
    Duration length(Zone const& zone) const;
    // The period that the RDATE value comes from, or nothing for a plain RDATE.
    Period const* rdate_period(When const& value) const;
    // STATUS is exactly "CANCELLED".
    bool is_cancelled() const;
    // The first meeting link in the event's texts, or nothing.
    std::optional<std::string> join_link() const;

    bool operator==(Event const&) const = default;
};

// The record of a VEVENT component; nothing exactly when DTSTART is missing or unreadable. Every
// other unreadable value is dropped silently.
std::optional<Event> read_event(ical::Component const& vevent);
// The same record, taking strings and lists over from a tree the caller discards instead of copying
// them; the tree is left valid but unspecified.
std::optional<Event> read_event(ical::Component&& vevent);
// The VEVENT component of a record, in one fixed order. Deterministic: reads no clock and draws no
// random value, so the same record always gives the same component. Never fails.
ical::Component write_event(Event const& event);
// write_event into `component`, whose name, lines and children are replaced. The room of its lists
// is kept, so that writing many events through one component allocates less.
void write_event_into(Event const& event, ical::Component& component);

// The address of a calendar-user value: trimmed, a "mailto:" prefix in any case removed,
// percent-decoded (invalid UTF-8 replaced) and trimmed again.
std::string strip_mailto(std::string_view text);
// A fresh UID: a random version-4 UUID followed by "@" and this program's domain.
std::string new_uid();
// The same, drawn from the given source.
std::string new_uid(zeltocal::Random& random);

} // namespace zeltocal_core::model
