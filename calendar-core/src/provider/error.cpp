/*
 * Gives each provider failure a stable name, a display text and a form as a general error, and
 * recovers the kind from such an error later. to_error stores the prefix plus kind_name as the
 * error's code, and error_kind_of compares that code with the same names, so the kind survives
 * without anyone parsing the Spanish text. Transport failures enter through from_http_error, which
 * sorts them into offline or other.
 */
#include <zeltocal_core/provider/error.h>

namespace zeltocal_core::provider {

namespace {

// The code that marks a general error made from a ProviderError: this prefix and the kind's name.
constexpr std::string_view code_prefix = "provider/";

// error_kind_of searches this list: a kind missing here would still get a code from to_error, but
// that code would read back as nothing.
constexpr ProviderErrorKind all_kinds[] = {
    ProviderErrorKind::Conflict,
    ProviderErrorKind::NotFound,
    ProviderErrorKind::Auth,
    ProviderErrorKind::ReadOnly,
    ProviderErrorKind::Offline,
    ProviderErrorKind::StateExpired,
    ProviderErrorKind::Duplicate,
    ProviderErrorKind::Other,
};

// The display text of a kind without a text, or the prefix put before the text of one with it.
std::string_view fixed_text(ProviderErrorKind kind)
{
    switch (kind) {
    case ProviderErrorKind::Conflict: return "conflicto: el servidor tiene otra versión";
    case ProviderErrorKind::NotFound: return "no existe en el servidor";
    case ProviderErrorKind::Auth: return "credenciales rechazadas";
    case ProviderErrorKind::ReadOnly: return "sin permiso de escritura";
    case ProviderErrorKind::Offline: return "sin conexión";
    case ProviderErrorKind::StateExpired: return "estado de sincronización caducado";
    case ProviderErrorKind::Duplicate: return "ya existe un evento con ese identificador";
    case ProviderErrorKind::Other: return "";
    }
    return "";
}

} // namespace

std::string_view kind_name(ProviderErrorKind kind)
{
    switch (kind) {
    case ProviderErrorKind::Conflict: return "Conflict";
    case ProviderErrorKind::NotFound: return "NotFound";
    case ProviderErrorKind::Auth: return "Auth";
    case ProviderErrorKind::ReadOnly: return "ReadOnly";
    case ProviderErrorKind::Offline: return "Offline";
    case ProviderErrorKind::StateExpired: return "StateExpired";
    case ProviderErrorKind::Duplicate: return "Duplicate";
    case ProviderErrorKind::Other: return "Other";
    }
    return "Other";
}

// For the remaining kinds to_error and debug_string ignore the error field, so a text put there
// would not be shown.
bool ProviderError::has_text() const
{
    return kind == ProviderErrorKind::Auth || kind == ProviderErrorKind::Offline || kind == ProviderErrorKind::Other;
}

std::string ProviderError::to_string() const { return to_error().to_string(); }

std::string ProviderError::debug_string() const
{
    std::string out(kind_name(kind));
    if (!has_text())
        return out;
    out += "(\"";
    for (char c : error.to_string()) {
        // Quotes and backslashes are escaped so the closing quote stays unambiguous: the text a"b
        // under Offline comes out as Offline("a\"b").
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += "\")";
    return out;
}

zeltocal::Error ProviderError::to_error() const
{
    zeltocal::Error out;
    if (kind == ProviderErrorKind::Other) {
        out = error;
    } else if (has_text()) {
        // "credenciales rechazadas: {}" as a chain: the fixed words outermost, the text and its causes
        // after them, so the display form joins exactly as the table shows.
        out = error;
        out.context(std::string(fixed_text(kind)));
    } else {
        out = zeltocal::fail(std::string(fixed_text(kind)));
    }
    // Set last, because each branch above assigns a whole new error to out and would overwrite a
    // code set earlier.
    out.set_code(std::string(code_prefix) + std::string(kind_name(kind)));
    return out;
}

std::optional<ProviderErrorKind> error_kind_of(zeltocal::Error const& error)
{
    std::string_view code = error.code();
    if (!code.starts_with(code_prefix))
        return std::nullopt;
    // "provider/Offline" leaves "Offline" to compare; an unknown rest falls through to nothing.
    code.remove_prefix(code_prefix.size());
    for (auto kind : all_kinds)
        if (kind_name(kind) == code)
            return kind;
    return std::nullopt;
}

ProviderError from_http_error(http::HttpError const& error)
{
    switch (error.kind) {
    case http::FailureKind::Timeout:
    case http::FailureKind::Connect:
    case http::FailureKind::Tls:
    case http::FailureKind::Interrupted: {
        // offline() is handed just the error, so the delivery recorded by the client must be
        // copied over separately.
        auto out = ProviderError::offline(error.error);
        out.delivery = error.delivery;
        return out;
    }
    case http::FailureKind::Other:
        break;
    }
    return ProviderError::other(error.error);
}

} // namespace zeltocal_core::provider
