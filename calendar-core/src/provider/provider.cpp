/*
 * Gives the basic form of the provider operations, for services that offer nothing better. Some
 * report that they cannot do the work, through an error, an empty optional or
 * RespondStatus::Unsupported; the others forward to a simpler operation or hand back their input.
 * No state is kept here.
 */
#include <zeltocal_core/provider/provider.h>

namespace zeltocal_core::provider {

zeltocal::Result<std::optional<RemoteObject>, ProviderError> Provider::get_object(std::string const&, std::string const&)
{
    return ProviderError::other(zeltocal::fail("leer un objeto suelto no está admitido"));
}

zeltocal::Result<std::optional<RemoteObject>, ProviderError> Provider::find_created(
    std::string const& calendar_remote_id, std::string const& remote_id, std::string const&)
{
    // The third argument plays no part. With the get_object above the result is its error, not an
    // empty optional.
    return get_object(calendar_remote_id, remote_id);
}

std::string Provider::written_form(std::string const& ics) const { return ics; }

zeltocal::Result<RemoteChanges, ProviderError> Provider::sync_into(
    std::string const& calendar_remote_id, std::string const& state, KnownObjects const& known, ChangeSink const&)
{
    // The sink is never called, so the changes arrive only in the returned value.
    return sync(calendar_remote_id, state, known);
}

std::string Provider::instance_remote_id(std::string const& series_remote_id, model::When const& recurrence_id) const
{
    return same_remote_id(series_remote_id, recurrence_id);
}

zeltocal::Result<RespondStatus, ProviderError> Provider::respond(std::string const& calendar_remote_id,
    std::string const& remote_id, model::PartStat const& partstat, std::string const& comment)
{
    return default_respond(calendar_remote_id, remote_id, partstat, comment);
}

zeltocal::Result<std::optional<PutOutcome>, ProviderError> Provider::move_object(
    std::string const&, std::string const&, std::string const&)
{
    // An empty optional is a success without an outcome: nothing was moved.
    return std::optional<PutOutcome>();
}

std::string same_remote_id(std::string const& series_remote_id, model::When const&) { return series_remote_id; }

zeltocal::Result<RespondStatus, ProviderError> default_respond(
    std::string const&, std::string const&, model::PartStat const&, std::string const&)
{
    // This is a success value of the Result, so callers must look at the status and not just for
    // an error.
    return RespondStatus::Unsupported;
}

} // namespace zeltocal_core::provider
