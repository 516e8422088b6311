#pragma once

#include <zeltocal/error.h>
#include <zeltocal_core/http.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The error kinds of the provider interface (provider.h), on their own so that the code that raises
// or reads them without driving a provider (the OAuth token source) needs no more.
namespace zeltocal_core::provider {

enum class ProviderErrorKind : uint8_t { Conflict, NotFound, Auth, ReadOnly, Offline, StateExpired, Duplicate, Other };

// "Conflict", "NotFound", ...: the kind's name in the debug form.
std::string_view kind_name(ProviderErrorKind kind);

// A failure of a provider operation: one of eight kinds; Auth, Offline and Other carry a text (the
// error chain in `error`), the other kinds none (their `error` is empty and ignored).
struct ProviderError {
    ProviderErrorKind kind = ProviderErrorKind::Other;
    zeltocal::Error error;
    // MaybeReceived when the request may have reached the source although no answer came back (an
    // Offline failure after the request went out): a write may then have been applied.
    http::Delivery delivery = http::Delivery::NotSent;

    static ProviderError conflict() { return { ProviderErrorKind::Conflict, {} }; }
    static ProviderError not_found() { return { ProviderErrorKind::NotFound, {} }; }
    static ProviderError auth(zeltocal::Error text) { return { ProviderErrorKind::Auth, std::move(text) }; }
    static ProviderError read_only() { return { ProviderErrorKind::ReadOnly, {} }; }
    static ProviderError offline(zeltocal::Error text) { return { ProviderErrorKind::Offline, std::move(text) }; }
    static ProviderError state_expired() { return { ProviderErrorKind::StateExpired, {} }; }
    static ProviderError duplicate() { return { ProviderErrorKind::Duplicate, {} }; }
    static ProviderError other(zeltocal::Error text) { return { ProviderErrorKind::Other, std::move(text) }; }

    // Whether the kind carries a text.
    bool has_text() const;
    // The display form: "conflicto: el servidor tiene otra versión", "sin conexión: {text}", ...; an
    // Other error shows its text alone.
    std::string to_string() const;
    // The debug form: "Conflict", or "Offline(\"text\")" for the kinds with a text.
    std::string debug_string() const;

    // As a general error whose to_string() is the display form and whose code records the kind, so
    // that error_kind_of finds it again after outer layers added their context.
    zeltocal::Error to_error() const;
    operator zeltocal::Error() const { return to_error(); }

    bool operator==(ProviderError const&) const = default;
};

// The kind of the ProviderError a general error was made from; nothing for any other error.
std::optional<ProviderErrorKind> error_kind_of(zeltocal::Error const& error);

// A transport failure of the HTTP client (no answer at all) as a provider failure: Offline for a
// time-out, a failed connection, a failed TLS handshake or certificate check, or a connection that
// broke during the exchange (the server cannot be reached as it is; a retry later may succeed), Other
// for everything else. The text is the client's description; the delivery is the client's.
ProviderError from_http_error(http::HttpError const& error);

} // namespace zeltocal_core::provider
