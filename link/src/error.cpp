/*
 * Turns a link error into its stable code, its Spanish message and the general error type. The
 * kind selects the wording, and the error's text or number fills in the detail.
 */
#include <zeltocal_link/error.h>

namespace zeltocal_link {

// Returns string literals, which the caller may keep and must not free.
char const* code_text(LinkErrorKind kind)
{
    switch (kind) {
    case LinkErrorKind::TooBig: return "too_big";
    case LinkErrorKind::BadJson: return "bad_json";
    case LinkErrorKind::UnsupportedVersion: return "unsupported_version";
    case LinkErrorKind::BadId: return "bad_id";
    case LinkErrorKind::UnknownApp: return "unknown_app";
    case LinkErrorKind::UnknownAction: return "unknown_action";
    case LinkErrorKind::NotServed: return "not_served";
    case LinkErrorKind::BadPayload: return "bad_payload";
    case LinkErrorKind::Denied: return "denied";
    case LinkErrorKind::NotInstalled: return "not_installed";
    case LinkErrorKind::Disabled: return "disabled";
    case LinkErrorKind::Transport: return "transport";
    case LinkErrorKind::Io: return "io";
    }
    // Reached only by a value outside the listed kinds. The switch has no default, so a compiler
    // can warn when a new kind is left out.
    return "io";
}

char const* LinkError::code() const { return code_text(kind); }

// Most kinds put a fixed prefix before `text`; the bad id and disabled kinds use neither `text`
// nor `number`.
std::string LinkError::message() const
{
    switch (kind) {
    case LinkErrorKind::TooBig:
        // A given text replaces the whole sentence. Without one, a `number` of 300000 gives
        // "mensaje demasiado grande (300000 bytes)".
        return text.empty() ? "mensaje demasiado grande (" + std::to_string(number) + " bytes)" : text;
    case LinkErrorKind::BadJson: return "JSON no válido: " + text;
    case LinkErrorKind::UnsupportedVersion: return "versión del contrato no soportada: " + std::to_string(number);
    case LinkErrorKind::BadId: return "id no válido";
    case LinkErrorKind::UnknownApp: return "app desconocida: " + text;
    case LinkErrorKind::UnknownAction: return "acción desconocida: " + text;
    case LinkErrorKind::NotServed: return "la app no atiende " + text;
    case LinkErrorKind::BadPayload: return "payload no válido: " + text;
    case LinkErrorKind::Denied: return "denegado: " + text;
    case LinkErrorKind::NotInstalled: return "no instalada: " + text;
    case LinkErrorKind::Disabled: return "apagado en la app";
    case LinkErrorKind::Transport: return "transporte: " + text;
    case LinkErrorKind::Io: return "E/S: " + text;
    }
    return text;
}

zeltocal::Error LinkError::to_error() const
{
    zeltocal::Error e(message());
    // The prefix marks the code as the link's own once it is a general error, for example
    // "link/denied".
    e.set_code(std::string("link/") + code());
    return e;
}

} // namespace zeltocal_link
