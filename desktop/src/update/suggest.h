#pragma once

namespace zeltocal_desktop_lib::suggest {

// Starts the sender of queued suggestions. This build has none yet: it only logs that suggestions are
// not sent. Any thread.
void spawn_sender();

} // namespace zeltocal_desktop_lib::suggest
