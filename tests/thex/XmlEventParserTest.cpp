/*
 * Feeds in-memory documents to the XML parser, mostly through the tree it builds and once through
 * handler events. The helpers parse and failureOf take the parser by value, so a test can
 * configure one with a resolver or a byte limit and pass it to several calls. The tests cover
 * names and namespaces, malformed input, entities, external document types, exceptions from
 * handlers and the size limit.
 */
#include "thex/XmlEventParser.h"

#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using thex::XmlElement;
using thex::XmlEventParser;
using thex::XmlParseException;

std::shared_ptr<XmlElement> parse(const std::string& text, XmlEventParser parser = {}) {
    platform::ByteArrayInputStream in(text);
    return parser.parseDocument(in);
}

// Returns the message of an XmlParseException, or "(parsed)" if there was none. Exceptions of
// other types pass through and fail the test.
std::string failureOf(const std::string& text, XmlEventParser parser = {}) {
    try {
        parse(text, std::move(parser));
    } catch (const XmlParseException& e) {
        return e.what();
    }
    return "(parsed)";
}

TEST(XmlEventParserTest, BuildsTheTreeWithNamesAttributesTextAndOrder) {
    const auto root = parse(
        "<?xml version='1.0' encoding='UTF-8'?>\n"
        "<policy version=\"2\" xmlns:x=\"urn:x\">"
        "<rule name=\"a\" x:mode=\"fast\">one &amp; &#x32;</rule>"
        "<x:rule name=\"ns\"/>"
        "<rule name=\"b\"><![CDATA[<raw>]]></rule>"
        "</policy>");
    EXPECT_EQ(root->getName(), "policy");
    EXPECT_EQ(root->getAttribute("version"), "2");
    // ASSERT rather than EXPECT, since the lines below index into these lists and must not run if
    // they are too short.
    ASSERT_EQ(root->getChildren().size(), 3u);
    const auto rules = root->getChildren("rule");
    ASSERT_EQ(rules.size(), 2u) << "an element in a namespace is not matched by its plain name";
    EXPECT_EQ(root->getChild("rule"), rules[0]);
    // The reference &#x32; is the character with hexadecimal code 32, the digit 2. Text around
    // references is joined into one string.
    EXPECT_EQ(rules[0]->getText(), "one & 2");
    EXPECT_EQ(rules[0]->getAttribute("name"), "a");
    // An attribute in a namespace is not found by its prefixed name; its entry in getAttributes
    // carries the local name and the namespace URI. An element's getName, in contrast, keeps the
    // prefix.
    EXPECT_EQ(rules[0]->getAttribute("x:mode"), std::nullopt);
    ASSERT_EQ(rules[0]->getAttributes().size(), 2u);
    EXPECT_EQ(rules[0]->getAttributes()[1].localName, "mode");
    EXPECT_EQ(rules[0]->getAttributes()[1].namespaceUri, "urn:x");
    EXPECT_EQ(root->getChildren()[1]->getName(), "x:rule");
    EXPECT_EQ(root->getChildren()[1]->getNamespaceUri(), "urn:x");
    EXPECT_EQ(rules[1]->getText(), "<raw>");
}

TEST(XmlEventParserTest, MalformedDocumentsFailWithTheLine) {
    // In order: a wrongly nested end tag, an unclosed root, empty input, text without markup, a
    // duplicate attribute and a second root element.
    struct Case {
        const char* text;
    } cases[] = {{"<a><b></a>"}, {"<a>"}, {""}, {"no xml at all"}, {"<a x='1' x='2'/>"}, {"<a/><b/>"}};
    for (const Case& c : cases) {
        const std::string message = failureOf(c.text);
        // rfind with start 0 can match at the beginning alone, so the message has to start with
        // "line "; the "(parsed)" of an accepted document fails here as well.
        EXPECT_EQ(message.rfind("line ", 0), 0u) << c.text << " -> " << message;
    }
}

TEST(XmlEventParserTest, EntitiesAreNeitherLoadedNorExpanded) {
    // An external entity is refused at its declaration, whatever it names.
    EXPECT_EQ(failureOf("<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>"),
              "External entities are not allowed: e");
    EXPECT_EQ(failureOf("<!DOCTYPE a [<!ENTITY % p SYSTEM \"http://127.0.0.1:9/x.dtd\"> %p;]><a/>"),
              "External entities are not allowed: p");
    // An unparsed entity is refused too, although the document never refers to it.
    EXPECT_EQ(failureOf("<!DOCTYPE a [<!ENTITY u SYSTEM \"x\" NDATA gif>]><a/>"),
              "External entities are not allowed: u");
    // Internal entities are never substituted, so the classic expansion bomb
    // ends at once as a reference to an entity the reader does not know.
    std::string bomb = "<!DOCTYPE a [<!ENTITY l0 \"AAAAAAAAAA\">";
    // Each entity refers ten times to the one before, starting from 10 characters, so l9 would
    // expand to 10^10 characters.
    for (int i = 1; i < 10; ++i) {
        bomb += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) bomb += "&l" + std::to_string(i - 1) + ";";
        bomb += "\">";
    }
    bomb += "]><a>&l9;</a>";
    const std::string message = failureOf(bomb);
    // The message has to name l9, the outermost entity, which shows that parsing stopped at the
    // first reference.
    EXPECT_NE(message.find("l9"), std::string::npos) << message;
}

TEST(XmlEventParserTest, AnExternalDocumentTypeIsOnlyAskedOfTheResolver) {
    std::vector<std::string> asked;
    XmlEventParser parser;
    // The lambda captures asked by reference, so the copy of the parser made by the call to parse
    // still records here.
    parser.setEntityResolver([&](const std::string& publicId, const std::string& systemId) {
        asked.push_back(publicId + "|" + systemId);
        // An empty optional supplies no document type, and parsing goes on without it.
        return std::optional<std::string>();
    });
    const auto root =
        parse("<!DOCTYPE a PUBLIC \"-//x//y\" \"http://127.0.0.1:9/a.dtd\"><a><undeclared/></a>", parser);
    EXPECT_EQ(root->getChildren().size(), 1u) << "nothing is validated";
    EXPECT_EQ(asked, (std::vector<std::string>{"-//x//y|http://127.0.0.1:9/a.dtd"}));
    // Without a resolver nothing is loaded and the document still parses.
    EXPECT_EQ(parse("<!DOCTYPE a SYSTEM \"http://127.0.0.1:9/a.dtd\"><a/>")->getName(), "a");
}

TEST(XmlEventParserTest, HandlerFailuresPassUnchangedAndLongDocumentsAreRefused) {
    // Throws a type other than XmlParseException, to show that the parser neither wraps nor
    // swallows what a handler throws.
    struct Throwing : XmlEventParser::Handler {
        void startElement(const std::string& name, const std::string&, const std::string&,
                          const std::vector<XmlElement::Attribute>&) override {
            if (name == "stop") throw platform::IllegalStateException("stopped here");
        }
        void endElement(const std::string&) override {}
        void characters(std::string_view) override {}
    } handler;
    XmlEventParser parser;
    platform::ByteArrayInputStream in("<a><b/><stop/><c/></a>");
    try {
        parser.parse(in, handler);
        FAIL() << "parsed";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "stopped here");
    }

    XmlEventParser small;
    // The limit counts the whole document, not just its text: the tags add 7 bytes, so 200
    // characters make 207 and are refused, while 90 make 97 and pass.
    small.setMaxBytes(100);
    EXPECT_EQ(failureOf("<a>" + std::string(200, 'x') + "</a>", small), "XML document longer than 100 bytes");
    EXPECT_EQ(parse("<a>" + std::string(90, 'x') + "</a>", small)->getText().size(), 90u);
}

}  // namespace
