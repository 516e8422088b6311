#include "update/install.h"

#include "assets/app_config.h"

#include <array>
#include <cstdio>
#include <string>
#include <cstdlib>
#include <string_view>

namespace zeltocal_desktop_lib::install {

namespace {

constexpr std::array<std::string_view, 6> KNOWN_KINDS = { "nsis", "msix", "rpm", "deb", "appimage", "flatpak" };

// The release channel this build follows.
constexpr char const* CHANNEL = "stable";

std::optional<std::string> detect()
{
    char const* value = std::getenv("ZELTOCAL_INSTALL_KIND");
    if (!value)
        return std::nullopt;
    for (auto kind : KNOWN_KINDS)
        if (kind == value)
            return std::string(kind);
    return std::nullopt;
}

} // namespace

std::optional<std::string> install_kind()
{
    static std::optional<std::string> const kind = detect();
    return kind;
}

int cli_update(CliUpdate what)
{
    auto const kind = install_kind();
    std::printf("%s %s\n", std::string(assets::identity.product_name).c_str(),
        std::string(assets::identity.version).c_str());
    std::printf("instalación: %s\n", kind ? kind->c_str() : "desconocida");
    std::printf("canal: %s\n", CHANNEL);
    if (what == CliUpdate::Check) {
        std::printf("esta compilación no busca actualizaciones: llegarán más adelante\n");
        std::fflush(stdout);
        return 0;
    }
    std::printf("esta compilación no se actualiza sola: no se ha instalado nada\n");
    std::fflush(stdout);
    return 1;
}

} // namespace zeltocal_desktop_lib::install
