/*
 * Checks the XML parser and the escaping used for provider answers: namespaces, text, line ends,
 * document shape and limits. Tests that look at the tree go through parsed, while those that
 * compare messages go through outcome, which turns success into "ok" and a failure into its text.
 * The messages are compared word for word in most rows, so rewording one in the parser means
 * changing the table here.
 */
#include <zeltocal_core/provider/xml.h>

#include <gtest/gtest.h>

#include <string>

namespace xml = zeltocal_core::provider::xml;

namespace {

// A body that does not parse records a failure and gives an empty element. Code that then reaches
// into children by index still has to check their number first or use at().
xml::Element parsed(std::string_view body)
{
    auto result = xml::parse(body);
    EXPECT_TRUE(result.has_value()) << body << ": " << (result ? "" : result.error().to_string());
    return result ? result.release_value() : xml::Element {};
}

// The outcome of a parse as text: the error's display text, or "ok".
std::string outcome(std::string_view body)
{
    auto result = xml::parse(body);
    return result ? "ok" : result.error().to_string();
}

} // namespace

// Elements are matched by namespace and local name, so the same answer is understood whether a
// server uses a default namespace or prefixes of its own choosing.
TEST(Xml, ResolvesNamespaces)
{
    auto const root = parsed("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                             "<multistatus xmlns=\"DAV:\"><sync-token/></multistatus>");
    EXPECT_TRUE(root.is("DAV:", "multistatus"));
    ASSERT_EQ(root.children.size(), 1u);
    EXPECT_TRUE(root.children[0].is("DAV:", "sync-token"));

    auto const mixed = parsed(R"(<d:multistatus xmlns:d="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">
        <d:response><d:propstat><d:prop>
          <C:calendar-data>x</C:calendar-data>
          <q:other/>
          <plain xmlns="http://apple.com/ns/ical/"><inner xmlns=""/></plain>
          <x:color xmlns:x="http://apple.com/ns/ical/">#ff0000</x:color>
          <xml:lang/>
        </d:prop></d:propstat></d:response>
      </d:multistatus>)");
    EXPECT_TRUE(mixed.is("DAV:", "multistatus"));
    // find looks through all levels below the element: prop sits two levels down.
    auto const* prop = mixed.find("DAV:", "prop");
    ASSERT_NE(prop, nullptr);
    // The line breaks and spaces between the elements do not count as children.
    ASSERT_EQ(prop->children.size(), 5u);
    EXPECT_TRUE(prop->children[0].is("urn:ietf:params:xml:ns:caldav", "calendar-data"));
    EXPECT_TRUE(prop->children[1].is("", "other")); // undeclared prefix: no namespace, local name kept
    EXPECT_TRUE(prop->children[2].is("http://apple.com/ns/ical/", "plain"));
    EXPECT_TRUE(prop->children[2].children.at(0).is("", "inner")); // default namespace undeclared
    EXPECT_TRUE(prop->children[3].is("http://apple.com/ns/ical/", "color"));
    EXPECT_TRUE(prop->children[4].is("http://www.w3.org/XML/1998/namespace", "lang"));
    // A declaration is scoped to its element: the sibling after it sees the outer bindings again.
    EXPECT_EQ(mixed.find_text("http://apple.com/ns/ical/", "color"), "#ff0000");
    EXPECT_EQ(mixed.find("DAV:", "multistatus"), nullptr); // never the element itself
}

TEST(Xml, CharacterDataAndReferences)
{
    // The known references give "&", A, B, C and D, then the two quotes and the angle brackets; a
    // capital X and a plus sign in a number are accepted. The unknown name nbsp, the surrogate
    // D800, the numbers beyond 10FFFF and the empty "&#;" vanish without failing the parse.
    auto const root = parsed("<a xmlns=\"DAV:\">uno&amp;&#x41;&#66;&nbsp;&#X43;&#+68;&#xD800;&#99999999999;&#x110000;"
                             "&#;&apos;&quot;&lt;&gt;dos</a>");
    EXPECT_EQ(root.text, "uno&ABCD'\"<>dos");

    // An element's text joins the pieces around its children but leaves out theirs, so the x of b
    // is missing. Comments and processing instructions leave nothing, not even a space, and the
    // outer blanks stay.
    auto const spaced = parsed("<a>\r\n  <b>x</b> mid <![CDATA[<not markup> & ]]> <!-- gone --><?pi gone?>end\r\n</a>");
    EXPECT_EQ(spaced.text, "\r\n   mid <not markup> &  end\r\n");
    ASSERT_EQ(spaced.children.size(), 1u);

    auto const cdata = parsed("<r><c>  <![CDATA[<x/> &amp;]]>\n </c><blank> \r\n\t</blank></r>");
    ASSERT_EQ(cdata.children.at(0).children.size(), 0u);
    // find_text trims the blanks around the text, which the text member keeps. Inside CDATA
    // "&amp;" is plain characters and is not resolved.
    EXPECT_EQ(cdata.find_text("", "c"), "<x/> &amp;");
    // Blank text and a missing element give the same empty answer, so a caller cannot tell them
    // apart this way.
    EXPECT_EQ(cdata.find_text("", "blank"), std::nullopt);
    EXPECT_EQ(cdata.find_text("", "missing"), std::nullopt);
}

// A CR that no LF follows ends a line, as XML reads it, in text and in CDATA sections alike; a CR LF
// stays, and a CR written as a reference is a character of the text.
TEST(Xml, LoneCarriageReturnsEndLines)
{
    struct Case {
        std::string_view body, text;
    };
    // In "x\r\r\ny\n\r" the first CR stands alone and becomes LF, the CR LF after it stays, and
    // the last CR becomes one more LF. In the fourth row the CR from "&#13;" is kept although an
    // LF follows it in the result, because line ends are settled on the raw input, before
    // references are resolved.
    static constexpr Case cases[] = {
        { "<a>BEGIN:VCALENDAR\rUID:1\rEND:VCALENDAR\r</a>", "BEGIN:VCALENDAR\nUID:1\nEND:VCALENDAR\n" },
        { "<a>x\r\ny\r\n</a>", "x\r\ny\r\n" },
        { "<a>x\r\r\ny\n\r</a>", "x\n\r\ny\n\n" },
        { "<a>x\r&amp;\r&#13;\r</a>", "x\n&\n\r\n" },
        { "<a><![CDATA[x\ry\r\n]]>\r</a>", "x\ny\r\n\n" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parsed(c.body).text, c.text) << c.body;
}

TEST(Xml, FindIsDepthFirstInDocumentOrder)
{
    // The nested t comes first in the document; a search level by level would give "shallow"
    // instead.
    auto const root = parsed("<r><a><t>deep</t></a><t>shallow</t></r>");
    EXPECT_EQ(root.find_text("", "t"), "deep");
}

TEST(Xml, DocumentShapes)
{
    // Several top-level elements give the last; text outside them is ignored.
    auto const last = parsed("stray<first/>between<second>2</second>after");
    EXPECT_TRUE(last.is("", "second"));
    EXPECT_EQ(last.text, "2");

    struct Case {
        std::string_view body, outcome;
    };
    // Bodies without an element, elements left open and stray closing tags each have their own
    // message. A mismatched closing tag also gives its place, counted from 0: in "<a><b></a>"
    // position 8 is the a of "</a>". An ampersand needs a semicolon after it; with one, " jerry"
    // is still no valid name. Invalid UTF-8 in plain text is an error.
    static constexpr Case cases[] = {
        { "", "XML vacío" },
        { "   \n", "XML vacío" },
        { "<?xml version=\"1.0\"?>", "XML vacío" },
        { "<!-- nada -->", "XML vacío" },
        { "<!DOCTYPE multistatus>", "XML vacío" },
        { "<multistatus xmlns=\"DAV:\"><response>", "XML sin cerrar" },
        { "<a><b/>", "XML sin cerrar" },
        { "<a>texto", "XML sin cerrar" },
        { "</a>", "XML mal cerrado" },
        { "<a></a></b>", "XML mal cerrado" },
        { "<a><b></a>", "XML: la etiqueta de cierre no corresponde a la abierta (posición 8)" },
        { "<a>tom & jerry</a>", "XML: referencia sin terminar" },
        { "<a>tom & jerry;</a>", "XML: referencia no válida" },
        { "<a>&amp</a>", "XML: referencia sin terminar" },
        { "<a>\xff</a>", "XML: el texto no es UTF-8 válido" },
        { "<p:a xmlns:p=\"\"/>", "XML: el prefijo p se declara sin espacio de nombres" },
        { "<a xmlns:xml=\"urn:other\"/>", "XML: el prefijo xml solo puede ser http://www.w3.org/XML/1998/namespace" },
        { "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", "ok" }, // an entity not in the list is dropped
    };
    for (auto const& c : cases)
        EXPECT_EQ(outcome(c.body), c.outcome) << c.body;
    // Only the start is compared here, so the rest of these messages may change freely.
    EXPECT_TRUE(outcome("<a").starts_with("XML: ")) << outcome("<a");
    EXPECT_TRUE(outcome("<a><![CDATA[x").starts_with("XML: "));
}

// In names and CDATA a broken byte becomes U+FFFD, EF BF BD in UTF-8, whereas the same byte in
// plain text makes the parse fail.
TEST(Xml, NamesAndCdataTakenAsLossyUtf8)
{
    auto const root = parsed("<r\xff><![CDATA[a\xffz]]></r\xff>");
    EXPECT_EQ(root.name, "r\xEF\xBF\xBD");
    EXPECT_EQ(root.text, "a\xEF\xBF\xBDz");
}

TEST(Xml, DepthLimit)
{
    // Builds depth elements, each inside the one before, closed properly so that depth is the only
    // thing that can be refused.
    auto nested = [](size_t depth) {
        std::string body;
        for (size_t i = 0; i < depth; ++i)
            body += "<d>";
        for (size_t i = 0; i < depth; ++i)
            body += "</d>";
        return body;
    };
    // The limit itself is still allowed: 128 levels parse and 129 do not.
    EXPECT_EQ(outcome(nested(xml::max_depth)), "ok");
    EXPECT_EQ(outcome(nested(xml::max_depth + 1)), "XML: anidamiento de más de 128 elementos");
    // Far deeper input must also come back as an error; a parser that recursed without a limit
    // could run out of stack here.
    EXPECT_TRUE(outcome(nested(200000)).starts_with("XML: "));
}

TEST(Xml, Escape)
{
    // The apostrophe is left as it is, so an escaped value belongs in element text or in
    // attributes with double quotes.
    EXPECT_EQ(xml::escape("/cal/a&b<c>\"d\"'e'.ics"), "/cal/a&amp;b&lt;c&gt;&quot;d&quot;'e'.ics");
    EXPECT_EQ(xml::escape("&amp;"), "&amp;amp;"); // escaped once per call, never twice inside
    // Escaping and then parsing must give back the same address.
    auto const round = parsed("<href>" + xml::escape("http://x/?a=1&b=<2>") + "</href>");
    EXPECT_EQ(round.text, "http://x/?a=1&b=<2>");
}
