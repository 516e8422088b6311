/*
 * Stores, finds and deletes one text secret for a service and user pair through libsecret's
 * synchronous calls. The public functions pass the same schema and the same two attributes, so an
 * entry written by store is the one lookup and remove address later. Failures arrive as a GError,
 * which take_error turns into the program's own error type.
 */
#include <zeltocal_platform/keyring.h>

#include <libsecret/secret.h>

namespace zeltocal_platform::keyring {

namespace {

// Entries are matched by their two attributes only, so that an entry written by another build of the
// program under the same names is found as well.
SecretSchema const* schema()
{
    // Static storage keeps the returned pointer valid after the call; the entry with the null name
    // ends the attribute list.
    static SecretSchema const s = {
        "com.karvonix.ZeltoCalendar.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "user", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

zeltocal::Error take_error(GError* error, char const* fallback)
{
    // The text is copied before the GError that owns it is freed.
    std::string message = error && error->message ? error->message : fallback;
    if (error)
        g_error_free(error);
    return zeltocal::fail(std::move(message)).context("Secret Service");
}

} // namespace

zeltocal::Result<std::optional<std::string>> lookup(std::string const& service, std::string const& user)
{
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "user",
        user.c_str(), nullptr);
    // The error is tested before the secret: a null secret without an error only means that no
    // entry matches.
    if (error) {
        if (secret)
            secret_password_free(secret);
        return take_error(error, "error desconocido");
    }
    if (!secret)
        return std::optional<std::string> {};
    std::string value(secret);
    // Wipes the library's copy before it is freed.
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
}

zeltocal::Result<void> store(std::string const& service, std::string const& user, std::string const& secret)
{
    GError* error = nullptr;
    std::string const label = user + "." + service;
    gboolean const ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
        nullptr, &error, "service", service.c_str(), "user", user.c_str(), nullptr);
    if (!ok || error)
        return take_error(error, "no se pudo guardar");
    return {};
}

zeltocal::Result<void> remove(std::string const& service, std::string const& user)
{
    GError* error = nullptr;
    // The result is ignored because it is also false when nothing matched, so removing a missing
    // entry succeeds.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "user", user.c_str(), nullptr);
    if (error)
        return take_error(error, "error desconocido");
    return {};
}

} // namespace zeltocal_platform::keyring
