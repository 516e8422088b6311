/*
 * Ties a running process to a declared app by comparing its executable path with a list of
 * manifests, then holds the sender named in a message against the app found. The test's own
 * process plays the caller, so no peer program is needed.
 */
#include "link_env.h"

#include <zeltocal_link/caller.h>

#include <zeltocal_platform/process.h>

#include <unistd.h>

namespace {

using namespace zeltocal_link;

manifest::Manifest named(std::string app, std::string exe, std::vector<std::string> args = {})
{
    manifest::Manifest m;
    m.app = std::move(app);
    m.exe = std::move(exe);
    m.args = std::move(args);
    return m;
}

TEST(LinkCaller, MatchesTheCallersProgramAgainstManifests)
{
    zeltocal_testing::TempDir dir;
    auto const self = zeltocal_platform::current_executable()->string();
    // Gives the running binary a second path, so a match through it shows that paths are resolved
    // before they are compared.
    std::filesystem::create_symlink(self, dir / "alias");
    auto const pid = uint32_t(::getpid());
    auto const pipe = caller::CallerChannel::Pipe;

    // "mail" comes first and has the right exe, but its args rule it out and the search goes on to
    // "note".
    auto with_args = caller::match_manifests(pipe, pid, { named("mail", self, { "run" }), named("note", self) });
    EXPECT_EQ(with_args.app, "note");
    EXPECT_EQ(with_args.exe, std::filesystem::path(self));
    EXPECT_EQ(with_args.pid, pid);
    EXPECT_EQ(caller::match_manifests(pipe, pid, { named("talk", (dir / "alias").string()), named("note", self) }).app,
        "talk");
    EXPECT_EQ(caller::match_manifests(pipe, pid, { named("talk", "/nowhere/else") }).app, std::nullopt);
    // Without a pid even a fitting manifest identifies nobody; just the channel is kept.
    EXPECT_EQ(caller::match_manifests(pipe, std::nullopt, { named("note", self) }),
        (caller::CallerInfo { std::nullopt, std::nullopt, std::nullopt, pipe }));

    // Paths that do not resolve are compared as written, by components.
    EXPECT_EQ(caller::match_exe("/opt//apps/./mail", { named("mail", "/opt/apps/mail/") }), "mail");
    EXPECT_EQ(caller::match_exe("/opt/apps/Mail", { named("mail", "/opt/apps/mail") }), std::nullopt);
    // An unresolved ".." is not folded away: if x were a link, "x/.." could lead somewhere other
    // than /opt.
    EXPECT_EQ(caller::match_exe("/opt/x/../apps/mail", { named("mail", "/opt/apps/mail") }), std::nullopt);
}

TEST(LinkCaller, AnIdentifiedCallerMustBeWhoItSays)
{
    auto m = message::Message::make("note", "app.open", "{}");
    caller::CallerInfo mail { std::nullopt, "mail", 1, caller::CallerChannel::Pipe };
    EXPECT_EQ(caller::check_from(mail, m).error().message(), "denegado: dice venir de note pero es mail");
    m.from = "mail";
    EXPECT_TRUE(caller::check_from(mail, m));
    // A caller with no app found is let through, as there is nothing to contradict the message.
    EXPECT_TRUE(caller::check_from({ std::nullopt, std::nullopt, std::nullopt, caller::CallerChannel::LinkFile }, m));
}

} // namespace
