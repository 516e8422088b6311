#pragma once

// The root step of a deb install: the one part of the program that runs as root, started by pkexec
// with DEB_INSTALL_SWITCH after the person has given the administrator's password. Everything root
// does lies in root_step.cpp; the window's side (starting it, reading its status and its note) is in
// install.h.

#include "update/feed.h"
#include "update/updater.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zeltocal_desktop_lib::install {

// The switch that makes this program the root step of a deb install (run by `elevate`, with the
// package's path and the signed feed's path after it). It comes right after the program's path,
// never later.
inline constexpr std::string_view DEB_INSTALL_SWITCH = "--install-verified-deb";

// The root step's statuses of its own, beside apt-get's (0, 100): the feed is not signed by a
// trusted key, offers no deb, or the file is not the package it signs; a file could not be read or
// copied, or is not a regular file of the user who asked, or the lock could not be taken; the arguments are not two paths, or
// PKEXEC_UID is missing or names no user; the feed's version is not newer than this program's.
inline constexpr int DEB_MISMATCH_STATUS = 90;
inline constexpr int DEB_PREPARE_STATUS = 91;
inline constexpr int DEB_USAGE_STATUS = 92;
inline constexpr int DEB_NOT_NEWER_STATUS = 93;
// apt-get waited DebRootStep::lock_wait for the package system's lock and another install still held it.
inline constexpr int DEB_BUSY_STATUS = 94;
// What the root step tells then, and the window after it.
inline constexpr std::string_view DEB_BUSY_TEXT
    = "otra instalación está usando el sistema de paquetes; vuelva a intentar la actualización más tarde";

// What the root step writes beside the package when the install failed, for the next start of the
// window to tell (recall_failed_install): one line of text.
inline constexpr std::string_view INSTALL_FAILED_FILE_NAME = ".install-failed";
// The start of the name of each folder the root step makes in its parent; one left by a run that was
// killed is removed by the next.
inline constexpr std::string_view DEB_FOLDER_PREFIX = "zeltocalendar-update-";
// The root steps' lock in that parent: a file root makes there, 0600, that no other user can open.
inline constexpr std::string_view DEB_LOCK_FILE_NAME = "zeltocalendar-update.lock";

// Whom the root step serves and what it trusts; tests move the folder and apt-get.
struct DebRootStep {
    uint32_t owner = 0;                 // the user who asked for the install (pkexec's PKEXEC_UID)
    uint32_t owner_group = 0;           // that user's group
    std::vector<uint32_t> owner_groups; // and the other groups they belong to
    std::string version;                // this program's version: only a newer one is installed
    update::KeyTable keys = update::keys_of_this_build();
    std::filesystem::path parent = "/var/cache"; // writable by root alone
    std::filesystem::path apt_get = "/usr/bin/apt-get";
    // The lock apt and dpkg take before they change the system (an fcntl lock), and how long apt-get
    // waits for it (apt's own DPkg::Lock::Timeout) before it gives up.
    std::filesystem::path dpkg_lock = "/var/lib/dpkg/lock-frontend";
    int lock_wait_seconds = 300;
};

// The root step of a deb install, so that root installs only what the maker signed, newer than this
// program, and exactly those bytes, though both files lie in a folder the person's own programs can
// write and are read only after the password prompt.
//
// The asker's files are looked at as the asker: `feed` and `package` are looked up with the file
// permissions of `step.owner` and its groups (never root's), one name at a time without following a
// link, and opened for reading only once found to be regular files of `step.owner`; nothing else of
// theirs is opened, and a reason told is one the asker could learn by looking themselves. The feed
// must verify with `step.keys`, offer a version newer than `step.version` (else DEB_NOT_NEWER_STATUS)
// and a "deb" download. Then, under the lock DEB_LOCK_FILE_NAME in `step.parent` (a root step that
// waits for another says so on standard error, and the terminal's signals still end it), the folders
// earlier runs left are removed, the package is copied into a fresh folder (DEB_FOLDER_PREFIX, 0700)
// in `step.parent`, where only root writes, and the copy is held to the feed's size and SHA-256 (else
// DEB_MISMATCH_STATUS). The copy is then opened to reading (folder 0755, file 0644) and `apt-get
// install -y --no-remove` runs on it, no shell, with this process's standard streams: apt installs
// what the package needs without asking and never removes a package for it. apt-get waits up to
// `step.lock_wait_seconds` for `step.dpkg_lock`; when it fails while another process still holds that
// lock (a package run of the system's own), the step answers DEB_BUSY_STATUS with DEB_BUSY_TEXT instead
// of apt-get's status. While it reads the asker's files the calling thread also puts aside
// CAP_SYS_ADMIN and CAP_SYS_PTRACE, and no reason it gives quotes what a file of the asker's holds. A
// copy that cannot be written names the folder it goes to, not the asker's file. From the lock until its
// folder is removed the step ignores SIGINT, SIGHUP, SIGTERM and SIGQUIT (apt-get gets them as usual),
// and it removes its folder on every way out. A failure is written, as the asker would write it (their
// user and group, 0600), to INSTALL_FAILED_FILE_NAME in the package's folder when that folder is
// `step.owner`'s, then told on standard error. Answers apt-get's exit status (128 + the signal when
// one ended it) or a status above. Changes only the calling thread's identity, and only while it looks
// at the asker's files. Blocks.
int install_verified_deb(std::filesystem::path const& package, std::filesystem::path const& feed, DebRootStep const& step);

// The program's run with DEB_INSTALL_SWITCH: `args` are the whole command line (program, switch,
// package, feed); the owner is PKEXEC_UID, its groups those the system lists for that user. First
// the process drops what the caller's shell passed on through pkexec: the umask becomes 022, the
// resource limits take the values of a fresh root session (settle_limits), the nice value becomes 0,
// every signal gets its default handler and none stays blocked, but SIGPIPE and SIGXFSZ are ignored (a
// closed standard error, or a file size limit that could not be raised, then ends nothing early).
// Answers the exit status.
int deb_install_main(std::vector<std::string> const& args, std::string_view version);

} // namespace zeltocal_desktop_lib::install
