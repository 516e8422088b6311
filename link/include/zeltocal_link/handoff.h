#pragma once

#include <zeltocal_link/error.h>
#include <zeltocal_link/message.h>
#include <zeltocal_link/payload.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// The hand-off folder ("link" in the link folder), shared by the sibling applications: requests for
// an application being started, and the attachments of outgoing requests. Readers accept only paths
// whose canonical form lies strictly inside the canonical folder, and then read only the file they
// opened when it passes again: no link at its name, a regular file of this user, its real path (that
// of the opened descriptor) inside the folder; anything else is denied. Synchronous; any thread; no
// lock.
namespace zeltocal_link::handoff {

// The folder, created 0700 with any missing parents on every call; io "sin carpeta de datos" without
// a link folder.
LinkResult<std::filesystem::path> dir();
// Writes the bytes as "<request id>/<name>" in the folder (a new 0600 file; an old one of that name is
// removed first) and returns its path. bad_payload "nombre no válido" for a bad name or an id holding
// "/", "\" or "."; too_big above 52,428,800 bytes.
LinkResult<std::filesystem::path> stage_attachment(std::string_view request_id, std::string_view name, std::string_view bytes);
// Writes the request line as "<id>.json" (no line end) for a launch with --link; returns the path.
LinkResult<std::filesystem::path> write_message(message::Message const& message);
// Reads a --link file (at most one byte over the line limit is read), deletes it, and parses the
// request. denied "--link fuera de la carpeta de paso" outside the folder.
LinkResult<message::Message> read_link_file(std::filesystem::path const& path);
// The bytes of a staged attachment, left in place. denied "el adjunto no está en la carpeta de paso"
// outside the folder; too_big above `limit` bytes (the size of the opened file), never more than
// 52,428,800; nothing of a larger file is read.
LinkResult<std::string> read_attachment(std::filesystem::path const& path, uint64_t limit = payload::MAX_ATTACHMENT_BYTES);
// Whether the path's canonical form lies strictly inside the canonical folder, compared component by
// component. False when either cannot be made canonical (a missing file included).
bool contains(std::filesystem::path const& path);
// Removes the folder's entries last modified more than `max_age` before now; entries dated in the
// future stay. A link is removed itself, never followed. Failures are ignored.
void sweep(std::chrono::nanoseconds max_age);
// The same with the current time given.
void sweep(std::chrono::nanoseconds max_age, std::chrono::system_clock::time_point now);

} // namespace zeltocal_link::handoff
