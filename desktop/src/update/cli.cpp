/*
 * Runs one update from check to installer and turns each way out into a console line and an exit
 * status. Each stage starts only when the one before it succeeded: check, offer, download,
 * verification, installer. cli_update builds the updater and its header lines, then leaves the
 * rest to run_cli.
 */
#include "update/cli.h"

#include "update/package.h"

#include <zeltocal/text.h>

#include <iostream>
#include <system_error>

namespace zeltocal_desktop_lib::update {

int run_cli(Updater& updater, bool update_now, std::ostream& out, install::InstallerCommands const& commands)
{
    std::unique_lock lock(updater.install_lock());
    // Flushed line by line, so the progress shows before the blocking download and installer
    // begin.
    auto line = [&](std::string const& text) { out << text << "\n" << std::flush; };

    UpdateState const outcome = check(updater, "en");
    if (outcome.is<states::UpToDate>()) {
        line("al día");
        return 0;
    }
    auto const* available = outcome.get<states::Available>();
    // Neither up to date nor available means that the check gave no usable answer, and the state's
    // own text is the only explanation there is.
    if (!available) {
        line("fallo: " + outcome.debug_text());
        return 3;
    }
    if (!available->kind) {
        line("versión " + available->version + " disponible SIN paquete para este equipo: abrir la página "
            + available->page.value_or(""));
        return 2;
    }
    line("versión " + available->version + " disponible: paquete «" + *available->kind + "»");
    if (!update_now)
        return 0;

    auto path = download_and_install(updater);
    if (!path) {
        line("fallo al bajar: " + path.error().to_string());
        return 3;
    }
    line("bajado y verificado: " + zeltocal::text::decode_utf8_lossy(path->string()));
    // The installer receives the package object made by this check, not the bare path, so it
    // cannot be started on a file that failed here.
    auto package = verify_package(updater, *path);
    if (!package) {
        line("fallo: " + package.error().to_string());
        return 3;
    }
    // The command line reports what the installer did, so it waits for it; and only once it has
    // ended, having read the package, may the package go.
    install::InstallerCommands waiting = commands;
    waiting.wait = true;
    auto started = install::run_installer(*package, waiting);
    // This line tells the outcome: the note the root step leaves for the window's next start is not
    // needed.
    std::error_code ec;
    // The error code overload does not throw when the note is missing, and the result is ignored
    // on purpose.
    std::filesystem::remove(package->path().parent_path() / install::INSTALL_FAILED_FILE_NAME, ec);
    if (!started) {
        line("no se pudo instalar: " + started.error().to_string());
        return 3;
    }
    line("instalada");
    // Reached only after success; when the installer fails, the package stays on disk.
    std::filesystem::remove(package->path(), ec);
    return 0;
}

int cli_update(CliUpdate what, CliContext const& context)
{
    auto const kind = install::install_kind();
    std::cout << context.product << " " << context.version << " · tipo de instalación: " << kind.value_or("—") << "\n";
    auto updater = Updater::create(context.data_folder, context.version, known_install_kind(kind), [] {});
    std::cout << "canal " << updater->feed_url() << "\n" << std::flush;
    int const status = run_cli(*updater, what == CliUpdate::Install, std::cout);
    std::cout << std::flush;
    return status;
}

} // namespace zeltocal_desktop_lib::update
