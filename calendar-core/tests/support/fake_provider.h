#pragma once

#include <zeltocal_core/provider/provider.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace engine_test {

// A provider whose answers the test sets per call: each operation takes the next scripted answer of
// its queue (or its fixed answer when the queue is empty) and records how it was called.
class FakeProvider final : public zeltocal_core::provider::Provider {
public:
    using ProviderError = zeltocal_core::provider::ProviderError;
    using ProviderFamily = zeltocal_core::provider::ProviderFamily;

    std::string kind_text = "caldav";
    ProviderFamily family_value = ProviderFamily::Other;
    std::deque<zeltocal::Result<std::vector<zeltocal_core::provider::RemoteCalendar>, ProviderError>> calendars;
    // Remote ids handed out for new series, in order; when empty the UID is used.
    std::deque<std::string> new_ids;
    // Occurrence ids: given the series id and the recurrence id's value text.
    std::function<std::string(std::string const&, std::string const&)> instance_id;

    std::vector<std::string> new_id_calls; // "calendar remote id|uid"

    std::string kind() const override { return kind_text; }
    ProviderFamily family() const override { return family_value; }

    zeltocal::Result<std::vector<zeltocal_core::provider::RemoteCalendar>, ProviderError> list_calendars() override
    {
        if (calendars.empty())
            return ProviderError::other(zeltocal::fail("sin respuesta preparada"));
        auto answer = calendars.front();
        calendars.pop_front();
        return answer;
    }
    zeltocal::Result<zeltocal_core::provider::RemoteChanges, ProviderError> sync(
        std::string const&, std::string const&, zeltocal_core::provider::KnownObjects const&) override
    {
        return ProviderError::other(zeltocal::fail("sin respuesta preparada"));
    }
    zeltocal::Result<zeltocal_core::provider::PutOutcome, ProviderError> put(std::string const&, std::string const&,
        std::optional<std::string> const&, std::string const&, bool) override
    {
        return ProviderError::other(zeltocal::fail("sin respuesta preparada"));
    }
    zeltocal::Result<void, ProviderError> delete_object(
        std::string const&, std::string const&, std::optional<std::string> const&) override
    {
        return ProviderError::other(zeltocal::fail("sin respuesta preparada"));
    }
    std::string new_remote_id(std::string const& calendar_remote_id, std::string const& uid) const override
    {
        auto* self = const_cast<FakeProvider*>(this);
        self->new_id_calls.push_back(calendar_remote_id + "|" + uid);
        if (self->new_ids.empty())
            return uid;
        auto id = self->new_ids.front();
        self->new_ids.pop_front();
        return id;
    }
    std::string instance_remote_id(
        std::string const& series_remote_id, zeltocal_core::model::When const& recurrence_id) const override
    {
        if (instance_id)
            return instance_id(series_remote_id, recurrence_id.value_text());
        return series_remote_id;
    }
};

} // namespace engine_test
