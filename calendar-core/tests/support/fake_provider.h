#pragma once

#include <zeltocal_core/model/event.h>
#include <zeltocal_core/provider/provider.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace engine_test {

// Answers shared by every provider the test's engine builds, for the operations that reach a server.
// Each operation takes the next queued answer, else asks its hook, else fails with "sin respuesta
// preparada"; list_calendars falls back on `listing`, respond on the interface's default. Every call
// is recorded.
struct ProviderScript {
    using ProviderError = zeltocal_core::provider::ProviderError;
    template<typename T>
    using Answer = zeltocal::Result<T, ProviderError>;

    std::deque<Answer<std::vector<zeltocal_core::provider::RemoteCalendar>>> calendars;
    std::optional<std::vector<zeltocal_core::provider::RemoteCalendar>> listing;
    std::deque<Answer<zeltocal_core::provider::RemoteChanges>> syncs;
    std::function<Answer<zeltocal_core::provider::RemoteChanges>(
        std::string const&, std::string const&, zeltocal_core::provider::KnownObjects const&)>
        on_sync;
    std::deque<Answer<zeltocal_core::provider::PutOutcome>> puts;
    // Runs inside put before its answer is taken: a change the engine's store sees mid-push.
    std::function<void(std::string const& remote_id)> during_put;
    std::deque<Answer<void>> deletes;
    std::deque<Answer<std::optional<zeltocal_core::provider::RemoteObject>>> gets;
    std::deque<Answer<zeltocal_core::provider::RespondStatus>> responds;

    struct SyncCall {
        std::string calendar_remote_id;
        std::string state;
        zeltocal_core::provider::KnownObjects known;
    };
    struct PutCall {
        std::string calendar_remote_id;
        std::string remote_id;
        std::optional<std::string> etag;
        std::string ics;
        bool is_new = false;
    };
    struct RespondCall {
        std::string calendar_remote_id;
        std::string remote_id;
        std::string partstat;
        std::string comment;
    };
    std::vector<SyncCall> sync_calls;
    std::vector<PutCall> put_calls;
    std::vector<std::string> delete_calls; // "calendar remote id|remote id|etag or -"
    std::vector<std::string> get_calls;    // "calendar remote id|remote id"
    std::vector<RespondCall> respond_calls;
    int list_calls = 0;
};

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
    // When set, list_calendars, sync, put, delete_object, get_object and respond follow it.
    std::shared_ptr<ProviderScript> script;

    std::string kind() const override { return kind_text; }
    ProviderFamily family() const override { return family_value; }

    zeltocal::Result<std::vector<zeltocal_core::provider::RemoteCalendar>, ProviderError> list_calendars() override
    {
        if (script) {
            ++script->list_calls;
            if (!script->calendars.empty()) {
                auto answer = script->calendars.front();
                script->calendars.pop_front();
                return answer;
            }
            if (script->listing)
                return *script->listing;
        }
        if (calendars.empty())
            return ProviderError::other(zeltocal::fail("sin respuesta preparada"));
        auto answer = calendars.front();
        calendars.pop_front();
        return answer;
    }
    zeltocal::Result<zeltocal_core::provider::RemoteChanges, ProviderError> sync(std::string const& calendar_remote_id,
        std::string const& state, zeltocal_core::provider::KnownObjects const& known) override
    {
        if (script) {
            script->sync_calls.push_back({ calendar_remote_id, state, known });
            if (!script->syncs.empty()) {
                auto answer = std::move(script->syncs.front());
                script->syncs.pop_front();
                return answer;
            }
            if (script->on_sync)
                return script->on_sync(calendar_remote_id, state, known);
        }
        return ProviderError::other(zeltocal::fail("sin respuesta preparada"));
    }
    zeltocal::Result<zeltocal_core::provider::PutOutcome, ProviderError> put(std::string const& calendar_remote_id,
        std::string const& remote_id, std::optional<std::string> const& etag, std::string const& ics,
        bool is_new) override
    {
        if (script) {
            script->put_calls.push_back({ calendar_remote_id, remote_id, etag, ics, is_new });
            if (script->during_put)
                script->during_put(remote_id);
            if (!script->puts.empty()) {
                auto answer = script->puts.front();
                script->puts.pop_front();
                return answer;
            }
        }
        return ProviderError::other(zeltocal::fail("sin respuesta preparada"));
    }
    zeltocal::Result<void, ProviderError> delete_object(std::string const& calendar_remote_id,
        std::string const& remote_id, std::optional<std::string> const& etag) override
    {
        if (script) {
            script->delete_calls.push_back(calendar_remote_id + "|" + remote_id + "|" + etag.value_or("-"));
            if (!script->deletes.empty()) {
                auto answer = script->deletes.front();
                script->deletes.pop_front();
                return answer;
            }
        }
        return ProviderError::other(zeltocal::fail("sin respuesta preparada"));
    }
    zeltocal::Result<std::optional<zeltocal_core::provider::RemoteObject>, ProviderError> get_object(
        std::string const& calendar_remote_id, std::string const& remote_id) override
    {
        if (script) {
            script->get_calls.push_back(calendar_remote_id + "|" + remote_id);
            if (!script->gets.empty()) {
                auto answer = script->gets.front();
                script->gets.pop_front();
                return answer;
            }
        }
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
    zeltocal::Result<zeltocal_core::provider::RespondStatus, ProviderError> respond(
        std::string const& calendar_remote_id, std::string const& remote_id,
        zeltocal_core::model::PartStat const& partstat, std::string const& comment) override
    {
        if (script) {
            script->respond_calls.push_back(
                { calendar_remote_id, remote_id, std::string(partstat.text()), comment });
            if (!script->responds.empty()) {
                auto answer = script->responds.front();
                script->responds.pop_front();
                return answer;
            }
        }
        return zeltocal_core::provider::default_respond(calendar_remote_id, remote_id, partstat, comment);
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
