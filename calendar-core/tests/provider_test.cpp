/*
 * Checks the error values and the default behaviour that calendar providers share. One test
 * follows each kind of ProviderError through its user text, its debug text and its conversion to a
 * general error, and another maps HTTP failures onto those kinds. The last test calls a minimal
 * provider through the base interface, so that what it does not override shows the defaults.
 */
#include <zeltocal_core/provider/provider.h>

#if __has_include(<zeltocal_core/model/event.h>)
#    include <zeltocal_core/model/event.h>
// Set only when the event header exists; without it the respond() check in the Defaults test drops
// out and the rest still builds.
#    define ZC_HAVE_PARTSTAT 1
#endif

#include <gtest/gtest.h>

namespace provider = zeltocal_core::provider;
namespace model = zeltocal_core::model;
using provider::ProviderError;
using provider::ProviderErrorKind;

TEST(ProviderError, DisplayAndDebugForms)
{
    struct Case {
        ProviderError error;
        std::string_view display, debug;
    };
    // Kinds built from an inner error put its whole cause chain in both forms: "no se pudo
    // conectar" caused by "refused" gives "no se pudo conectar: refused" after the display prefix
    // and inside Offline("..."). Other adds no prefix to the display text, and the debug form
    // escapes inner quotes, as the last row shows.
    Case const cases[] = {
        { ProviderError::conflict(), "conflicto: el servidor tiene otra versión", "Conflict" },
        { ProviderError::not_found(), "no existe en el servidor", "NotFound" },
        { ProviderError::auth(zeltocal::fail("401 Unauthorized")), "credenciales rechazadas: 401 Unauthorized",
            "Auth(\"401 Unauthorized\")" },
        { ProviderError::read_only(), "sin permiso de escritura", "ReadOnly" },
        { ProviderError::offline(zeltocal::fail("no se pudo conectar").caused_by("refused")),
            "sin conexión: no se pudo conectar: refused", "Offline(\"no se pudo conectar: refused\")" },
        { ProviderError::state_expired(), "estado de sincronización caducado", "StateExpired" },
        { ProviderError::duplicate(), "ya existe un evento con ese identificador", "Duplicate" },
        { ProviderError::other(zeltocal::fail("507 Insufficient Storage")), "507 Insufficient Storage",
            "Other(\"507 Insufficient Storage\")" },
        { ProviderError::other(zeltocal::fail("dijo \"no\"")), "dijo \"no\"", "Other(\"dijo \\\"no\\\"\")" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.debug_string(), c.debug);
        // As a general error it shows the same text and keeps its kind, also under outer context.
        zeltocal::Error general = c.error;
        EXPECT_EQ(general.to_string(), c.display);
        general.context("sincronizar cuenta caldav-1");
        EXPECT_EQ(general.to_string(), "sincronizar cuenta caldav-1: " + std::string(c.display));
        EXPECT_EQ(provider::error_kind_of(general), c.error.kind) << c.debug;
    }
    // The kind is not inferred from the wording: a plain error that starts like the Offline text
    // still has none.
    EXPECT_FALSE(provider::error_kind_of(zeltocal::fail("sin conexión: x")).has_value());
}

TEST(ProviderError, FromHttpError)
{
    using zeltocal_core::http::FailureKind;
    struct Case {
        FailureKind failure;
        ProviderErrorKind kind;
    };
    // Failures of the connection itself, TLS and timeouts included, count as being offline; only
    // the unclassified one becomes Other.
    static constexpr Case cases[] = {
        { FailureKind::Timeout, ProviderErrorKind::Offline },
        { FailureKind::Connect, ProviderErrorKind::Offline },
        { FailureKind::Tls, ProviderErrorKind::Offline },
        { FailureKind::Interrupted, ProviderErrorKind::Offline },
        { FailureKind::Other, ProviderErrorKind::Other },
    };
    for (auto const& c : cases) {
        zeltocal_core::http::HttpError failure { c.failure, zeltocal::fail("fallo (https://h/)").caused_by("detalle") };
        auto const error = provider::from_http_error(failure);
        EXPECT_EQ(error.kind, c.kind);
        // The inner error keeps its text and cause unchanged; the "sin conexión" prefix belongs to
        // ProviderError::to_string(), not to the wrapped error.
        EXPECT_EQ(error.error.to_string(), "fallo (https://h/): detalle");
    }
}

namespace {

// The least a provider must give; everything else takes the defaults.
class BareProvider final : public provider::Provider {
public:
    std::string kind() const override { return "caldav"; }
    provider::ProviderFamily family() const override { return provider::ProviderFamily::Other; }
    zeltocal::Result<std::vector<provider::RemoteCalendar>, ProviderError> list_calendars() override
    {
        return std::vector<provider::RemoteCalendar> {};
    }
    zeltocal::Result<provider::RemoteChanges, ProviderError> sync(
        std::string const&, std::string const&, provider::KnownObjects const&) override
    {
        return ProviderError::state_expired();
    }
    zeltocal::Result<provider::PutOutcome, ProviderError> put(std::string const&, std::string const& remote_id,
        std::optional<std::string> const&, std::string const&, bool) override
    {
        return provider::PutOutcome { remote_id, std::nullopt, std::nullopt, false };
    }
    zeltocal::Result<void, ProviderError> delete_object(
        std::string const&, std::string const&, std::optional<std::string> const&) override
    {
        return {};
    }
    std::string new_remote_id(std::string const& calendar, std::string const& uid) const override
    {
        // No separator is added, so the calendar id must bring its own slash: "/cal/" and "u" give
        // "/cal/u.ics".
        return calendar + uid + ".ics";
    }
};

} // namespace

TEST(Provider, Defaults)
{
    BareProvider bare;
    provider::Provider& p = bare;
    auto const when = model::When::make_date(zeltocal::Date { std::chrono::year(2024), std::chrono::month(3), std::chrono::day(5) });
    // By default an instance has no id of its own: the date is ignored and the series id comes
    // back.
    EXPECT_EQ(p.instance_remote_id("/cal/series.ics", when), "/cal/series.ics");
    // BareProvider returns Other itself, so this pins the enumerator's number; reordering the enum
    // would break it.
    EXPECT_EQ(static_cast<int>(p.family()), 0);
#ifdef ZC_HAVE_PARTSTAT
    auto const answer = p.respond("/cal/", "/cal/series.ics", model::PartStat(model::PartStat::Accepted), "");
    ASSERT_TRUE(answer.has_value());
    // Lacking support for answers is a successful result with its own status, not a ProviderError.
    EXPECT_EQ(*answer, provider::RespondStatus::Unsupported);
#endif
}
