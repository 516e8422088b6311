#include <zeltocal/error.h>

#include <gtest/gtest.h>

using namespace zeltocal;

TEST(Error, CodeSurvivesContextAndStaysOutOfTheText)
{
    Error e = fail("sin conexión").set_code("provider/Offline");
    e.caused_by("detalle").context("sincronizar");
    EXPECT_EQ(e.code(), "provider/Offline");
    EXPECT_EQ(e.to_string(), "sincronizar: sin conexión: detalle");
    EXPECT_TRUE(fail("x").code().empty());
    EXPECT_NE(fail("x"), fail("x").set_code("c"));
}
