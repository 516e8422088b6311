#pragma once

#include <zeltocal/error.h>
#include <zeltocal_core/http.h>
#include <zeltocal_core/provider/caldav.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A multistatus answer read as it arrives, so that a large one (a calendar-query that carries every
// object of a calendar) never sits in memory whole: the markup is cut after each complete child of
// the root element, and each batch of such children is read by the ordinary reader (xml::parse and
// caldav::parse_multistatus) inside a copy of the root's start tag, so namespaces declared on the root
// still hold. What comes out is what reading the whole answer at once would give, entry for entry.
// The cutting looks at each byte a bounded number of times however the answer is split into pieces,
// and what it holds is bounded by MultistatusLimits, whatever the server sends.
namespace zeltocal_core::provider::caldav {

// How much complete markup a reader gathers before it reads it, unless told otherwise.
inline constexpr size_t multistatus_batch_bytes = size_t { 256 } << 10;

class MultistatusReader {
public:
    // `on_entries` gets the entries of each batch, in document order; `batch_bytes` is how much
    // complete markup is gathered before it is read.
    explicit MultistatusReader(std::function<void(std::vector<MultistatusEntry>)> on_entries,
        size_t batch_bytes = multistatus_batch_bytes, MultistatusLimits limits = {});

    // The next bytes of the answer, UTF-8 (invalid sequences become U+FFFD, as when a whole body is
    // decoded). Fails with the XML reader's message when a batch does not read, and with an error of
    // code multistatus_limit_code once the answer passes one of the limits; after a failure the
    // reader takes nothing more.
    zeltocal::Result<void> feed(std::string_view bytes);
    // The end of the answer: reads what is left. Fails when the root element is missing or not closed,
    // or the rest does not read.
    zeltocal::Result<void> finish();
    // For an answer cut short (a transfer that broke off, a limit passed): reads the complete children
    // that arrived and were not read yet, so that nothing that arrived whole is lost. Does nothing when
    // there are none, as after a batch that did not read.
    zeltocal::Result<void> read_arrived();

    // The trimmed text of the root's first DAV:sync-token child among the batches read so far (empty
    // when that child is empty); nothing when none has been read.
    std::optional<std::string> const& sync_token() const { return m_sync_token; }
    // How many bytes the cutting has looked at so far: never more than a small multiple of the bytes
    // fed, however small the pieces. For tests.
    uint64_t bytes_examined() const { return m_examined; }

private:
    enum class Construct { None, StartTag, EndTag, Instruction, Comment, Cdata, Declaration };

    // Moves m_scanned on over complete markup constructs; false when the next one is incomplete.
    bool scan_one();
    // Starts the construct at m_scanned, a "<"; false when too little of it is there to tell which.
    bool start_construct();
    // The index of the ">" that ends the current construct, searched from m_cursor on; npos when it
    // is not all there yet, with m_cursor left where the next search goes on.
    size_t construct_end();
    size_t end_of(std::string_view close);
    size_t declaration_end();
    zeltocal::Result<void> read_batch(size_t end);
    zeltocal::Result<void> refuse(std::string message);

    std::function<void(std::vector<MultistatusEntry>)> m_on_entries;
    size_t m_batch_bytes;
    MultistatusLimits m_limits;
    std::string m_pending;   // markup not yet read, starting after the root's start tag once it is seen
    size_t m_scanned = 0;    // how far m_pending has been scanned: the "<" of the current construct, if any
    size_t m_complete = 0;   // end of the complete markup in m_pending (children of the root, text between them)
    int m_depth = 0;         // open elements at m_scanned
    Construct m_construct = Construct::None; // the construct that opens at m_scanned and is not all there yet
    size_t m_cursor = 0;     // where the search for its end goes on
    char m_quote = 0;        // the quote of the attribute value (in a tag) or literal (in a declaration) m_cursor is in
    int m_brackets = 0;      // in a declaration: how many "[" are open at m_cursor
    Construct m_inner = Construct::None; // in a declaration: the comment or instruction m_cursor is in
    size_t m_child_elements = 0; // elements of the current child of the root, itself included
    size_t m_responses = 0;  // entries read so far
    uint64_t m_examined = 0;
    std::string m_root_open; // the root's start tag, as written
    std::string m_root_close;
    bool m_root_closed = false;
    bool m_failed = false;
    std::optional<std::string> m_sync_token;
};

// Hands a 207 answer to a MultistatusReader as it arrives, decoded from its charset piece by piece
// (http::BodyDecoder), and refuses it once its text passes `max_bytes` (code http::TOO_LARGE_CODE).
// Any other status leaves the reader alone.
class MultistatusSink final : public http::BodySink {
public:
    MultistatusSink(std::function<void(std::vector<MultistatusEntry>)> on_entries, size_t max_bytes,
        MultistatusLimits limits = {});

    zeltocal::Result<void> begin(http::Response const& head) override;
    zeltocal::Result<void> write(std::string_view bytes) override;
    // After a 207 whose transfer completed: the rest of the answer read.
    zeltocal::Result<void> finish();
    // After a 207 whose transfer was cut short: MultistatusReader::read_arrived.
    zeltocal::Result<void> read_arrived();

    // Whether the answer was found unreadable as XML (which also ends its transfer); an answer
    // refused for passing a limit is not.
    bool unreadable() const { return m_unreadable; }
    std::optional<std::string> const& sync_token() const { return m_reader.sync_token(); }
    // How many bytes of text the answer brought so far.
    size_t text_bytes() const { return m_text_bytes; }

private:
    zeltocal::Result<void> feed(std::string text);
    zeltocal::Result<void> note(zeltocal::Result<void> result);

    MultistatusReader m_reader;
    size_t m_max_bytes;
    size_t m_text_bytes = 0;
    std::optional<http::BodyDecoder> m_decoder;
    std::string m_url; // the address that answered, for the refusal's text
    bool m_unreadable = false;
};

// send_multistatus with the sink given, for callers that need what it saw (its size, whether the
// answer read); the sink must have been made for this request alone.
zeltocal::Result<MultistatusResponse, ProviderError> read_multistatus(CalDavProvider const& provider,
    std::string_view method, std::string const& url, std::optional<std::string_view> depth, std::string body,
    size_t max_answer_bytes, MultistatusSink& sink);

// The reader's limits for the answers of this provider: one response at most its object_bytes.
MultistatusLimits answer_limits(CalDavProvider const& provider);

} // namespace zeltocal_core::provider::caldav
