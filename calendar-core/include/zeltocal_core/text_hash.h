#pragma once

#include <cstdint>
#include <string_view>

// The hash that tells texts apart, shared by the store and the providers without either needing the
// other.
namespace zeltocal_core {

// SipHash-1-3 with an all-zero key over the UTF-8 bytes of the text followed by one byte 0xFF. Used
// to tell texts apart in the parse cache, by the push to see whether an object changed while it was
// sent, as the etag of an ICS feed's objects, and for invitation ids (which are stored, so the
// function never changes).
uint64_t text_hash(std::string_view text);

} // namespace zeltocal_core
