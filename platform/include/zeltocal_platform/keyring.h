#pragma once

#include <zeltocal/error.h>

#include <optional>
#include <string>

// The user's credential store of the operating system (on Linux the Secret Service, reached over the
// session bus). Entries are generic secrets named by a service and a user. Safe to call from several
// threads at once; keeps no state of its own between calls. Each call blocks until the store answers
// or the bus gives up on it.
namespace zeltocal_platform::keyring {

// The secret stored for (service, user). Nothing when the store has no such entry; an error, with the
// store's own message, when no store answers, access is refused or the call fails.
zeltocal::Result<std::optional<std::string>> lookup(std::string const& service, std::string const& user);

// Creates or replaces the entry for (service, user) in the user's default collection.
zeltocal::Result<void> store(std::string const& service, std::string const& user, std::string const& secret);

// Removes the entry for (service, user); removing an entry that does not exist is not an error.
zeltocal::Result<void> remove(std::string const& service, std::string const& user);

} // namespace zeltocal_platform::keyring
