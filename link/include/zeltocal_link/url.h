#pragma once

#include <string_view>

namespace zeltocal_link {

// The address rule of the update feed and its downloads: true for an absolute address written
// "scheme://authority..." whose scheme is https (letter case aside), or whose host is 127.0.0.1 or
// localhost (letter case aside) whatever its scheme and port. Anything this reader is not sure of
// is refused: white space, control or non-ASCII characters, a backslash, user information ("@"), a
// percent sign in the host, a port that is not a number up to 65535, or an address without "//".
// Pure; any thread.
bool url_allowed(std::string_view url);

} // namespace zeltocal_link
