// The vault's readers: the entries' JSON, the key file's text, the encrypted file and the names of
// set-aside files. Entries that are read are written back to the same entries.

#include "fuzz_target.h"

#include <zeltocal/text.h>
#include <zeltocal_core/secrets/vault_file.h>

namespace secrets = zeltocal_core::secrets;

ZC_FUZZ_TARGET(vault_entries)
{
    std::string_view const text = zeltocal_fuzz::as_text(data, size);

    if (auto const entries = secrets::parse_entries(text); entries.has_value()) {
        auto const written = secrets::serialize_entries(entries.value());
        ZC_FUZZ_CHECK(written.has_value());
        auto const again = secrets::parse_entries(written.value());
        ZC_FUZZ_CHECK(again.has_value() && again.value() == entries.value());
    }

    if (auto const key = secrets::decode_master_key(text))
        ZC_FUZZ_CHECK(secrets::encode_master_key(*key) == zeltocal::text::trim(text));

    // A fixed key: only the length checks and the authentication failure are reachable, which is
    // what an attacker who does not hold the key reaches too.
    secrets::MasterKey const key {};
    auto const opened = secrets::decrypt_vault(key, text);
    ZC_FUZZ_CHECK(opened.is_error() || size >= 13);

    if (text.find('/') == std::string_view::npos && text.find('\0') == std::string_view::npos)
        secrets::is_quarantine_name(std::filesystem::path(std::string(text)));
    return 0;
}
