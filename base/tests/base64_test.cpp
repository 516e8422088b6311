#include <zeltocal/base64.h>

#include <gtest/gtest.h>

using namespace zeltocal;

namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

} // namespace

TEST(Base64, EncodesStandardVectors)
{
    struct Case { std::string_view in, out; };
    static constexpr Case cases[] = {
        { "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" }, { "foo", "Zm9v" }, { "foob", "Zm9vYg==" },
        { "fooba", "Zm9vYmE=" }, { "foobar", "Zm9vYmFy" }, { "\xfb\xff", "+/8=" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(base64_encode(bytes_of(c.in)), c.out) << c.in;
        EXPECT_EQ(base64_decode_strict(c.out), bytes_of(c.in)) << c.out;
    }
}

TEST(Base64, StrictDecoderRefusesEveryOtherSpelling)
{
    static constexpr std::string_view refused[] = {
        "Zg",        // fill missing
        "Zg=",       // fill short
        "Zg===",     // fill too long
        "Zh==",      // leftover bits not zero
        "Zm9=",      // leftover bits not zero
        "Z===",      // one data character cannot carry a byte
        "====",      // only fill
        "Zg==Zg==",  // fill in the middle
        "Zm9v\n",    // line end
        " Zm9v",     // white space
        "Zm-v",      // URL alphabet
        "Zm_v",      // URL alphabet
        "Zm9v\x80\x80\x80\x80",
    };
    for (auto const text : refused)
        EXPECT_FALSE(base64_decode_strict(text).has_value()) << text;
}
