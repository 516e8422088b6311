#pragma once

// How this copy of the program was installed, and the command-line update switches.

#include <optional>
#include <string>

namespace zeltocal_desktop_lib::install {

// The install kind ("nsis", "msix", "rpm", "deb", "appimage" or "flatpak"): $ZELTOCAL_INSTALL_KIND
// when it names one of them exactly; nothing otherwise. Computed on first use and kept. Any thread.
std::optional<std::string> install_kind();

enum class CliUpdate { Check, Install };

// "--check-update" and "--update-now": writes the product, version, install kind and channel to
// standard output, then says that this build does not update itself. Answers the exit status: 0 for
// the check (it ran and found nothing to offer), 1 for the installation (nothing was installed).
int cli_update(CliUpdate what);

} // namespace zeltocal_desktop_lib::install
