#pragma once

#include <zeltocal/error.h>
#include <zeltocal_core/provider/caldav.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// A multistatus answer read as it arrives, so that a large one (a calendar-query that carries every
// object of a calendar) never sits in memory whole: the markup is cut after each complete child of
// the root element, and each batch of such children is read by the ordinary reader (xml::parse and
// caldav::parse_multistatus) inside a copy of the root's start tag, so namespaces declared on the root
// still hold. What comes out is what reading the whole answer at once would give, entry for entry.
namespace zeltocal_core::provider::caldav {

class MultistatusReader {
public:
    // `on_entries` gets the entries of each batch, in document order; `batch_bytes` is how much
    // complete markup is gathered before it is read.
    explicit MultistatusReader(
        std::function<void(std::vector<MultistatusEntry>)> on_entries, size_t batch_bytes = size_t { 1 } << 20);

    // The next bytes of the answer, UTF-8 (invalid sequences become U+FFFD, as when a whole body is
    // decoded). Fails with the XML reader's message when a batch does not read.
    zeltocal::Result<void> feed(std::string_view bytes);
    // The end of the answer: reads what is left. Fails when the root element is missing or not closed,
    // or the rest does not read.
    zeltocal::Result<void> finish();

private:
    // Moves m_scanned on over complete markup constructs; false when the next one is incomplete.
    bool scan_one();
    zeltocal::Result<void> read_batch(size_t end);

    std::function<void(std::vector<MultistatusEntry>)> m_on_entries;
    size_t m_batch_bytes;
    std::string m_pending;   // markup not yet read, starting after the root's start tag once it is seen
    size_t m_scanned = 0;    // how far m_pending has been scanned
    size_t m_complete = 0;   // end of the last complete child of the root in m_pending
    int m_depth = 0;         // open elements at m_scanned
    std::string m_root_open; // the root's start tag, as written
    std::string m_root_close;
    bool m_root_closed = false;
};

} // namespace zeltocal_core::provider::caldav
