/*
 * Turns the page's JSON values into typed command arguments, or into one error text. Records are
 * described by tables of fields, each with its key, whether it is required, and a reader that
 * stores into the record; the generic walkers read_record and read_record_items run through those
 * tables for the object and the array form. Readers call one another for nested values, and the
 * first fault met stops the whole reading through ZC_TRY. The order of the entries in a table
 * matters, because it is also the order of the array form.
 */
#include "commands/arg_readers.h"

#include <zeltocal/time_text.h>

#include <array>
#include <span>

namespace zeltocal_desktop_lib::commands {

namespace model = zeltocal_core::model;
namespace engine = zeltocal_core::engine;

namespace {

// The found value is worded by describe; `expected` is put in as given, so callers pass a ready
// phrase such as "a string".
ArgError invalid_type(JsonValue const& found, std::string_view expected)
{
    return ArgError { "invalid type: " + describe(found) + ", expected " + std::string(expected) };
}

ArgError invalid_length(size_t length, std::string_view expected)
{
    // `expected` completes the sentence: "invalid length 1, expected a tuple of size 2".
    return ArgError { "invalid length " + std::to_string(length) + ", expected " + std::string(expected) };
}

ArgError missing_field(std::string_view name) { return ArgError { "missing field `" + std::string(name) + "`" }; }

ArgError duplicate_field(std::string_view name) { return ArgError { "duplicate field `" + std::string(name) + "`" }; }

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<std::string_view const> names)
{
    // One and two names have their own wording; an empty set would give a bare "one of ", so
    // callers pass at least one name.
    if (names.size() == 1)
        return "`" + std::string(names[0]) + "`";
    if (names.size() == 2)
        return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    std::string out = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

ArgError unknown_variant(std::string_view found, std::span<std::string_view const> names)
{
    return ArgError { "unknown variant `" + std::string(found) + "`, expected " + expected_names(names) };
}

// An array whose every element the reader accepts; the first refusal is the list's.
template<typename T>
ArgResult<std::vector<T>> read_list(JsonValue const& value, ArgResult<T> (*reader)(JsonValue const&))
{
    if (!value.is_array())
        return invalid_type(value, "a sequence");
    std::vector<T> out;
    out.reserve(value.items.size());
    // ZC_TRY leaves the function at the first refused element and drops those already read. The
    // element's error is passed on as it is, with nothing added about its position.
    for (auto const& item : value.items)
        out.push_back(ZC_TRY(reader(item)));
    return out;
}

// ---- Records ----

template<typename R>
struct Field {
    // Compared with the object's keys exactly, case included.
    std::string_view name;
    bool required;
    // A plain function pointer, so a table entry can hold a lambda only if it captures nothing.
    // The reader writes straight into the record, and on failure the caller discards that record.
    ArgResult<void> (*read)(JsonValue const& value, R& record);
};

// "struct EventDraft with 12 elements", "struct variant When::Date with 1 element".
std::string with_elements(std::string_view record, size_t count)
{
    // The singular is used for exactly one element; zero takes the plural.
    return std::string(record) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

// The array form: the values of the first `fields.size()` fields in order. Element faults come first,
// then a missing required field, then surplus elements, as a reader that walks the array would find them.
template<typename R>
ArgResult<R> read_record_items(std::span<JsonValue const> items, std::string_view record_name,
    std::span<Field<R> const> fields, R record)
{
    // An optional field past the end of the items keeps the value the record came in with. For an
    // EventDraft, seven items reach `end` and are enough; with five, index 5 is the required
    // `start`, and the answer is "invalid length 5, expected struct EventDraft with 12 elements".
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i < items.size()) {
            ZC_TRY(fields[i].read(items[i], record));
        } else if (fields[i].required) {
            return invalid_length(items.size(), with_elements(record_name, fields.size()));
        }
    }
    // Checked last, so a bad element among the known ones is reported before the surplus.
    if (items.size() > fields.size())
        return invalid_length(items.size(), "fewer elements in array");
    return record;
}

// The object form, or the array form over the first `array_fields` fields. `skip` names an entry that
// the caller has already taken (the tag of a When).
template<typename R>
ArgResult<R> read_record(JsonValue const& value, std::string_view record_name, std::span<Field<R> const> fields,
    R record, size_t array_fields, std::string_view skip = {})
{
    // The cap hides the later fields from the array form: a thirteenth item of an EventDraft is
    // refused as surplus, not read as `source`.
    if (value.is_array())
        return read_record_items<R>(value.items, record_name, fields.first(std::min(array_fields, fields.size())),
            std::move(record));
    if (!value.is_object())
        return invalid_type(value, record_name);

    // One flag per table entry, by index. A record with more than 16 fields needs a larger array
    // here, otherwise each object reading of it ends in the internal error below.
    std::array<bool, 16> seen {};
    if (fields.size() > seen.size())
        return ArgError { "internal: " + std::string(record_name) + " has too many fields" };
    for (auto const& member : value.members) {
        // The caller has already checked this entry, duplicates included.
        if (!skip.empty() && member.key == skip)
            continue;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != member.key)
                continue;
            // Tested before the value is read, so a second occurrence is a duplicate whatever it
            // holds. A bad value in the first occurrence still wins, because entries are handled
            // in the order they were sent.
            if (seen[i])
                return duplicate_field(member.key);
            seen[i] = true;
            ZC_TRY(fields[i].read(member.value, record));
            // A key that matches no field ends this inner loop without effect, which is how
            // unknown keys are skipped.
            break;
        }
    }
    // Runs only after all entries have been read, so a bad value is reported before a missing
    // field. With several missing, the first in table order is named: an empty object read as an
    // EventDraft gives "missing field `calendarId`".
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i])
            return missing_field(fields[i].name);
    }
    return record;
}

template<typename R>
ArgResult<R> read_record(JsonValue const& value, std::string_view record_name, std::span<Field<R> const> fields)
{
    // The defaults of fields left out are those of a value-initialized R, and the array form
    // covers the whole table.
    return read_record<R>(value, record_name, fields, R {}, fields.size());
}

// A value set written as its name, or as an object with the name as its one key and null as its value.
ArgResult<size_t> read_unit_variant(JsonValue const& value, std::string_view enum_name,
    std::span<std::string_view const> names)
{
    // The position in `names` is the result; callers cast it to their enum. The comparison is
    // exact, so "Accepted" does not match "accepted".
    auto index_of = [&](std::string const& text) -> ArgResult<size_t> {
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == text)
                return i;
        }
        return unknown_variant(text, names);
    };
    if (value.is_string())
        return index_of(value.text);
    if (value.is_object()) {
        // Both an empty object and one with several keys are refused here, which makes members[0]
        // below valid.
        if (value.members.size() != 1)
            return ArgError { "invalid value: map, expected map with a single key" };
        // The name is judged before its value: {"x": 1} is an unknown variant, while {"accepted":
        // 1} is an invalid type.
        auto const index = ZC_TRY(index_of(value.members[0].key));
        if (!value.members[0].value.is_null())
            return invalid_type(value.members[0].value, "unit");
        return index;
    }
    return invalid_type(value, "enum " + std::string(enum_name));
}

// ---- Date and time texts ----

using TextFault = zeltocal::TimeTextFault;

// Every fault is named with the date parser's words.
ArgError text_fault(TextFault fault)
{
    // Without a default label the compiler can warn when a new fault is added and has no text
    // here.
    switch (fault) {
    case TextFault::Invalid: return ArgError { "input contains invalid characters" };
    case TextFault::TooShort: return ArgError { "premature end of input" };
    case TextFault::TooLong: return ArgError { "trailing input" };
    case TextFault::OutOfRange: return ArgError { "input is out of range" };
    case TextFault::Impossible: return ArgError { "no possible date and time matching input" };
    case TextFault::NotEnough: return ArgError { "input is not enough for unique date and time" };
    }
    // Reached only by a value outside the cases above; the function must still return a text.
    return ArgError { "input contains invalid characters" };
}

template<typename T>
ArgResult<T> with_text_fault(zeltocal::TimeTextResult<T> result)
{
    // Bridges the two error types: the time parser's fault becomes an ArgError and the parsed
    // value is moved through untouched.
    if (result.is_error())
        return text_fault(result.error());
    return result.release_value();
}

// ---- Field readers ----

ArgResult<std::optional<std::string>> read_optional_text(JsonValue const& value)
{
    // Null means no text here, whereas read_text refuses it. An empty string is kept as a present,
    // empty text.
    if (value.is_null())
        return std::optional<std::string> {};
    return std::optional<std::string> { ZC_TRY(read_text(value)) };
}

ArgResult<zeltocal::Date> read_date_value(JsonValue const& value)
{
    if (!value.is_string())
        return invalid_type(value, "a formatted date string");
    // A string of the wrong form gets the parser's words; only a value that is no string gets the
    // type error above.
    return parse_date_text(value.text);
}

ArgResult<zeltocal::LocalDateTime> read_local_value(JsonValue const& value)
{
    if (!value.is_string())
        return invalid_type(value, "a formatted date and time string");
    return parse_local_text(value.text);
}

ArgResult<std::vector<model::Attendee>> read_attendees(JsonValue const& value)
{
    return read_list(value, attendee_from_json);
}

// Assigns the reader's value to one member of the record.
#define ZC_FIELD(Record, key, required, reader, member)                                                      \
    Field<Record>                                                                                          \
    {                                                                                                      \
        key, required, [](JsonValue const& value, Record& record) -> ArgResult<void> {                     \
            record.member = ZC_TRY(reader(value));                                                         \
            return {};                                                                                     \
        }                                                                                                  \
    }

// These two names stand in the second column of the tables in place of bare true and false.
constexpr bool required = true;
constexpr bool defaulted = false;

using Draft = engine::EventDraft;
// Declaration order; the first twelve are also the array form.
Field<Draft> const draft_fields[] = {
    ZC_FIELD(Draft, "calendarId", required, read_text, calendar_id),
    ZC_FIELD(Draft, "summary", required, read_text, summary),
    ZC_FIELD(Draft, "location", defaulted, read_text, location),
    ZC_FIELD(Draft, "description", defaulted, read_text, description),
    ZC_FIELD(Draft, "allDay", defaulted, read_boolean, all_day),
    ZC_FIELD(Draft, "start", required, read_local_value, start),
    ZC_FIELD(Draft, "end", required, read_local_value, end),
    ZC_FIELD(Draft, "tzid", defaulted, read_optional_text, tzid),
    ZC_FIELD(Draft, "rrule", defaulted, read_optional_text, rrule),
    ZC_FIELD(Draft, "alarms", defaulted, read_integers, alarms),
    ZC_FIELD(Draft, "attendees", defaulted, read_attendees, attendees),
    ZC_FIELD(Draft, "free", defaulted, read_boolean, free),
    ZC_FIELD(Draft, "source", defaulted, read_optional_text, source),
};
// Leaves out the last entry, `source`, which only the object form can carry. A new editable field
// belongs before `source`, and this count must grow with it.
constexpr size_t draft_array_fields = 12;

using Attendee = model::Attendee;
// The array form follows this order, so ["a@b", "Ana"] sets email and name and leaves the other
// three at their defaults.
Field<Attendee> const attendee_fields[] = {
    ZC_FIELD(Attendee, "email", required, read_text, email),
    ZC_FIELD(Attendee, "name", defaulted, read_text, name),
    ZC_FIELD(Attendee, "partstat", defaulted, partstat_from_json, partstat),
    ZC_FIELD(Attendee, "role", defaulted, read_text, role),
    ZC_FIELD(Attendee, "rsvp", defaulted, read_boolean, rsvp),
};

using When = model::When;
// Each kind of When has its own small table without the tag. A key that belongs to another kind is
// therefore unknown and skipped in an object, such as `tzid` in a floating one.
Field<When> const when_date_fields[] = { ZC_FIELD(When, "date", required, read_date_value, date) };
Field<When> const when_floating_fields[] = { ZC_FIELD(When, "local", required, read_local_value, local) };
Field<When> const when_utc_fields[] = { ZC_FIELD(When, "at", required, read_instant, at) };
// Both are required, so a zoned time without its zone is refused instead of becoming a floating
// one.
Field<When> const when_zoned_fields[] = {
    ZC_FIELD(When, "local", required, read_local_value, local),
    ZC_FIELD(When, "tzid", required, read_text, tzid),
};

// `extensions` has a reader written out by hand because it takes either null or a list of texts,
// which no shared reader covers.
Field<PickReq> const pick_req_fields[] = {
    ZC_FIELD(PickReq, "kind", required, read_text, kind),
    ZC_FIELD(PickReq, "purpose", required, read_text, purpose),
    ZC_FIELD(PickReq, "title", required, read_text, title),
    ZC_FIELD(PickReq, "filterName", defaulted, read_optional_text, filter_name),
    Field<PickReq> { "extensions", defaulted,
        [](JsonValue const& value, PickReq& record) -> ArgResult<void> {
            // Null clears the value, while an empty array stores a list with no entries; the two
            // stay distinct.
            if (value.is_null())
                record.extensions.reset();
            else
                record.extensions = ZC_TRY(read_texts(value));
            return {};
        } },
    ZC_FIELD(PickReq, "multiple", defaulted, read_boolean, multiple),
    ZC_FIELD(PickReq, "name", defaulted, read_optional_text, name),
};

Field<SuggestReq> const suggest_req_fields[] = {
    ZC_FIELD(SuggestReq, "kind", required, read_text, kind),
    ZC_FIELD(SuggestReq, "text", required, read_text, text),
    ZC_FIELD(SuggestReq, "email", defaulted, read_optional_text, email),
    ZC_FIELD(SuggestReq, "lang", defaulted, read_text, lang),
};

#undef ZC_FIELD

// Ties a tag to the value stored in When::kind, the name used in error texts and the fields to
// read. The span only refers to its table, which lives as long as the program.
struct WhenVariant {
    When::Kind kind;
    std::string_view record_name;
    std::span<Field<When> const> fields;
};

// Must keep the same order and length as when_variants: when_variant finds the position here and
// uses it as the index there.
constexpr std::string_view when_kinds[] = { "date", "floating", "utc", "zoned" };

WhenVariant const when_variants[] = {
    { When::Kind::Date, "struct variant When::Date", when_date_fields },
    { When::Kind::Floating, "struct variant When::Floating", when_floating_fields },
    { When::Kind::Utc, "struct variant When::Utc", when_utc_fields },
    { When::Kind::Zoned, "struct variant When::Zoned", when_zoned_fields },
};

ArgResult<WhenVariant const*> when_variant(JsonValue const& tag)
{
    // The tag has to be a plain string; the object form with a null value that read_unit_variant
    // accepts is refused here.
    if (!tag.is_string())
        return invalid_type(tag, "variant identifier");
    for (size_t i = 0; i < std::size(when_kinds); ++i) {
        // The pointer leads into a static table, so callers may keep it and must not free it.
        if (when_kinds[i] == tag.text)
            return &when_variants[i];
    }
    return unknown_variant(tag.text, when_kinds);
}

} // namespace

// ---- Plain kinds ----

ArgResult<std::string> read_text(JsonValue const& value)
{
    if (!value.is_string())
        return invalid_type(value, "a string");
    return value.text;
}

ArgResult<int64_t> read_integer(JsonValue const& value)
{
    // Integer and Unsigned are separate kinds. An Unsigned value is a number of the right sort
    // that this reader does not take, hence "invalid value" and not "invalid type".
    if (value.kind == JsonValue::Kind::Integer)
        return value.integer;
    if (value.kind == JsonValue::Kind::Unsigned)
        return ArgError { "invalid value: " + describe(value) + ", expected i64" };
    return invalid_type(value, "i64");
}

ArgResult<bool> read_boolean(JsonValue const& value)
{
    if (value.kind != JsonValue::Kind::Boolean)
        return invalid_type(value, "a boolean");
    return value.boolean;
}

// Shares read_list with the other lists, so an empty array gives an empty list and a null element
// is refused.
ArgResult<std::vector<std::string>> read_texts(JsonValue const& value) { return read_list(value, read_text); }

ArgResult<std::vector<int64_t>> read_integers(JsonValue const& value) { return read_list(value, read_integer); }

ArgResult<std::pair<std::string, std::string>> read_text_pair(JsonValue const& value)
{
    constexpr std::string_view pair_name = "a tuple of size 2";
    if (!value.is_array())
        return invalid_type(value, pair_name);
    auto const& items = value.items;
    std::pair<std::string, std::string> out;
    // The items are read in step with the length checks, in the same order of faults as
    // read_record_items: [1] fails on the type of its first element, ["a"] on "invalid length 1",
    // and three texts on "invalid length 3".
    if (items.empty())
        return invalid_length(0, pair_name);
    out.first = ZC_TRY(read_text(items[0]));
    if (items.size() < 2)
        return invalid_length(1, pair_name);
    out.second = ZC_TRY(read_text(items[1]));
    if (items.size() > 2)
        return invalid_length(items.size(), "fewer elements in array");
    return out;
}

ArgResult<nlohmann::ordered_json> read_any(JsonValue const& value) { return to_nlohmann(value); }

ArgResult<nlohmann::ordered_json> read_any_array(JsonValue const& value)
{
    // Only the outer kind is checked; the elements may be of different kinds.
    if (!value.is_array())
        return invalid_type(value, "a sequence");
    return to_nlohmann(value);
}

ArgResult<zeltocal::Instant> read_instant(JsonValue const& value)
{
    if (!value.is_string())
        return invalid_type(value, "an RFC 3339 formatted date and time string");
    return parse_instant_text(value.text);
}

// ---- Date and time texts ----

ArgResult<zeltocal::Date> parse_date_text(std::string_view text)
{
    // The header's parse functions share one shape: the library reads the text and with_text_fault
    // puts the fault into words.
    return with_text_fault(zeltocal::read_dash_date(text));
}

ArgResult<zeltocal::LocalDateTime> parse_local_text(std::string_view text)
{
    return with_text_fault(zeltocal::read_dash_local(text));
}

ArgResult<zeltocal::Instant> parse_instant_text(std::string_view text)
{
    return with_text_fault(zeltocal::read_rfc3339(text));
}

// ---- Records and value sets ----

ArgResult<model::When> when_from_json(JsonValue const& value)
{
    constexpr std::string_view tag = "kind";
    if (value.is_array()) {
        // In the array form the tag comes first and is taken off before the fields are read.
        // ["zoned", "2024-05-01T10:00:00", "Europe/Madrid"] leaves two items for `local` and
        // `tzid`. Lengths in error texts do not count the tag: without the zone the answer is
        // "invalid length 1, expected struct variant When::Zoned with 2 elements".
        if (value.items.empty())
            return missing_field(tag);
        auto const* variant = ZC_TRY(when_variant(value.items[0]));
        When when;
        // Set by hand, since no field table writes the kind.
        when.kind = variant->kind;
        return read_record_items<When>(std::span(value.items).subspan(1), variant->record_name, variant->fields,
            std::move(when));
    }
    if (!value.is_object())
        return invalid_type(value, "internally tagged enum When");
    // The tag may stand anywhere in the object, yet it decides which table applies. A first walk
    // finds it and a second one, inside read_record, reads the fields. So a missing, repeated or
    // unknown tag is reported before any fault in the other entries.
    JsonValue const* kind = nullptr;
    for (auto const& member : value.members) {
        if (member.key != tag)
            continue;
        if (kind)
            return duplicate_field(tag);
        // Points into `value`, which the caller keeps alive for the whole call.
        kind = &member.value;
    }
    if (!kind)
        return missing_field(tag);
    auto const* variant = ZC_TRY(when_variant(*kind));
    When when;
    when.kind = variant->kind;
    return read_record<When>(value, variant->record_name, variant->fields, std::move(when), variant->fields.size(), tag);
}

ArgResult<model::PartStat> partstat_from_json(JsonValue const& value)
{
    // In the order of the values 0 to 4.
    static constexpr std::string_view names[] = { "needs-action", "accepted", "declined", "tentative", "delegated" };
    // The index is cast straight to the enum value, so "accepted" at position 1 becomes value 1.
    // Reordering the names would silently change the meaning of what the page sends.
    auto const index = ZC_TRY(read_unit_variant(value, "PartStat", names));
    return model::PartStat(model::PartStat::Value(index));
}

ArgResult<engine::EditScope> scope_from_json(JsonValue const& value)
{
    // The same cast by position applies here: the order has to match that of EditScope's
    // enumerators.
    static constexpr std::string_view names[] = { "this", "following", "all" };
    auto const index = ZC_TRY(read_unit_variant(value, "Scope", names));
    return engine::EditScope(index);
}

ArgResult<model::Attendee> attendee_from_json(JsonValue const& value)
{
    return read_record<Attendee>(value, "struct Attendee", attendee_fields);
}

ArgResult<engine::EventDraft> event_draft_from_json(JsonValue const& value)
{
    // Passes the shorter array form explicitly; the three-argument read_record would open `source`
    // to arrays too.
    return read_record<Draft>(value, "struct EventDraft", draft_fields, Draft {}, draft_array_fields);
}

ArgResult<std::vector<engine::EventDraft>> event_drafts_from_json(JsonValue const& value)
{
    // All or nothing: one refused draft refuses the whole list.
    return read_list(value, event_draft_from_json);
}

ArgResult<PickReq> pick_req_from_json(JsonValue const& value)
{
    return read_record<PickReq>(value, "struct PickReq", pick_req_fields);
}

ArgResult<SuggestReq> suggest_req_from_json(JsonValue const& value)
{
    return read_record<SuggestReq>(value, "struct SuggestReq", suggest_req_fields);
}

} // namespace zeltocal_desktop_lib::commands
