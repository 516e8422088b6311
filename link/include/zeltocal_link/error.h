#pragma once

#include <zeltocal/error.h>

#include <cstdint>
#include <string>
#include <system_error>

namespace zeltocal_link {

// The thirteen kinds of link failure, in the order of their codes.
enum class LinkErrorKind : uint8_t {
    TooBig,
    BadJson,
    UnsupportedVersion,
    BadId,
    UnknownApp,
    UnknownAction,
    NotServed,
    BadPayload,
    Denied,
    NotInstalled,
    Disabled,
    Transport,
    Io,
};

// A link failure: its kind and what it carries (a byte count or version for too_big and
// unsupported_version, a text for the others; bad_id and disabled carry nothing). code() is the
// wire code, message() the Spanish text shown to people and sent in error replies.
struct LinkError {
    LinkErrorKind kind = LinkErrorKind::Io;
    std::string text;
    uint64_t number = 0;

    static LinkError too_big(uint64_t bytes) { return { LinkErrorKind::TooBig, {}, bytes }; }
    // too_big whose message is the receiver's own reason (a limit of its own on what the bytes hold).
    static LinkError too_big(uint64_t bytes, std::string why) { return { LinkErrorKind::TooBig, std::move(why), bytes }; }
    static LinkError bad_json(std::string t) { return { LinkErrorKind::BadJson, std::move(t), 0 }; }
    static LinkError unsupported_version(uint64_t v) { return { LinkErrorKind::UnsupportedVersion, {}, v }; }
    static LinkError bad_id() { return { LinkErrorKind::BadId, {}, 0 }; }
    static LinkError unknown_app(std::string t) { return { LinkErrorKind::UnknownApp, std::move(t), 0 }; }
    static LinkError unknown_action(std::string t) { return { LinkErrorKind::UnknownAction, std::move(t), 0 }; }
    static LinkError not_served(std::string t) { return { LinkErrorKind::NotServed, std::move(t), 0 }; }
    static LinkError bad_payload(std::string t) { return { LinkErrorKind::BadPayload, std::move(t), 0 }; }
    static LinkError denied(std::string t) { return { LinkErrorKind::Denied, std::move(t), 0 }; }
    static LinkError not_installed(std::string t) { return { LinkErrorKind::NotInstalled, std::move(t), 0 }; }
    static LinkError disabled() { return { LinkErrorKind::Disabled, {}, 0 }; }
    static LinkError transport(std::string t) { return { LinkErrorKind::Transport, std::move(t), 0 }; }
    static LinkError io(std::string t) { return { LinkErrorKind::Io, std::move(t), 0 }; }
    // Kind io carrying the system's description of the failure.
    static LinkError from_io(std::error_code ec) { return io(ec.message()); }
    static LinkError from_errno(int error) { return from_io(std::error_code(error, std::generic_category())); }
    // Kind io carrying the text of a platform failure.
    static LinkError from_error(zeltocal::Error const& e) { return io(e.to_string()); }

    // The wire code ("too_big" ... "io"), a static text.
    char const* code() const;
    // The display text, the kind's template filled in: "mensaje demasiado grande (12 bytes)"; the
    // reason itself for a too_big that carries one.
    std::string message() const;
    // As a general error whose text is message() and whose code() is the wire code.
    zeltocal::Error to_error() const;

    bool operator==(LinkError const&) const = default;
};

char const* code_text(LinkErrorKind kind);

template<typename T>
using LinkResult = zeltocal::Result<T, LinkError>;

} // namespace zeltocal_link
