/*
 * Checks how the description of a hash tree is read from a message made of DIME records. Each test
 * builds the XML text, wraps it together with a tree record, and hands the bytes to the
 * deserializer as a stream. The deserializer passes over records until it meets the XML one,
 * parses and checks it, and returns the sizes and addresses found there, leaving the stream ready
 * for the tree. Refusals are compared by their exact text wherever that text is fixed.
 */
#include "thex/ThexDeserializer.h"

#include "thex/UuidUri.h"

#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"

#include "support/LogCapture.h"
#include "support/ThexDocument.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using thex::ThexDeserializer;
using thexdoc::Record;
using thexdoc::Xml;

std::vector<uint8_t> message(const std::vector<std::vector<uint8_t>>& records) {
    std::vector<uint8_t> bytes;
    for (const auto& r : records) bytes.insert(bytes.end(), r.begin(), r.end());
    return bytes;
}

// The smallest message that can be read: the description, then a tree record. The 48 filler bytes
// stand where hashes would be and are not checked, since only the description is read.
std::vector<uint8_t> xmlThenTree(const std::string& xml) {
    return message({thexdoc::record({.first = true, .tnf = 1, .type = "text/xml", .data = xml}),
                    thexdoc::record({.last = true, .tnf = 2, .id = thexdoc::TREE_URI, .data = std::string(48, 'n')})});
}

// Without a driver name the default parser is used.
thex::HashTreeMetadata read(const std::vector<uint8_t>& bytes, std::optional<std::string> driver = std::nullopt) {
    ThexDeserializer d(std::make_shared<platform::ByteArrayInputStream>(bytes), std::move(driver));
    return d.deserializeMetadata();
}

// Returns a fixed text when nothing is thrown, so a missing failure shows up as a plain mismatch
// in the comparison.
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

TEST(ThexDeserializerTest, ReadsTheDescriptionAfterSkippedRecords) {
    // 1146 bytes make two segments of 1024, and two leaves under one root give the depth of 2.
    Xml xml{.size = 1146, .depth = "2", .element = "serialization"};
    // A record before the XML one, and one of type "text/xml" named by URI:
    // both are skipped.
    const auto bytes = message({thexdoc::record({.first = true, .tnf = 1, .type = "text/plain", .data = "hello"}),
                                thexdoc::record({.tnf = 2, .type = "text/xml", .data = "<not-this/>"}),
                                thexdoc::record({.tnf = 1, .type = "text/xml", .data = xml.text()}),
                                thexdoc::record({.last = true, .tnf = 2, .id = thexdoc::TREE_URI, .data = "x"})});
    // The deserializer object is kept here, unlike in the helper, because its record parser is
    // asked for the next record afterwards.
    auto in = std::make_shared<platform::ByteArrayInputStream>(bytes);
    ThexDeserializer d(in, std::nullopt);
    const auto metadata = d.deserializeMetadata();
    EXPECT_EQ(metadata.getParams().getFileSize(), 1146);
    EXPECT_EQ(metadata.getParams().getSegmentSize(), 1024);
    EXPECT_EQ(metadata.getParams().getDigestSize(), 24);
    EXPECT_EQ(metadata.getParams().getTreeDepth(), 2);
    EXPECT_EQ(metadata.getSerializationMetadata().getTreeUri(), thexdoc::TREE_URI);
    EXPECT_EQ(metadata.getSerializationMetadata().getAlgorithmUri(), thexdoc::TIGER_URI);
    EXPECT_EQ(metadata.getSerializationMetadata().getSerializationTypeUri(), thexdoc::BREADTH_FIRST);
    // The stream stands at the tree record.
    EXPECT_EQ(d.getDimeParser().nextRecord()->getId(), thexdoc::TREE_URI);
}

TEST(ThexDeserializerTest, BothNamesOfTheSerialisationElementAreRead) {
    Xml published{.size = 5000, .depth = "4", .uri = "urn:a", .element = "serializedtree"};
    EXPECT_EQ(read(xmlThenTree(published.text())).getSerializationMetadata().getTreeUri(), "urn:a");
    // With both, "serialization" wins.
    Xml both{.size = 5000, .depth = "4", .uri = "urn:a", .element = "serializedtree",
             .extra = ""};
    std::string text = both.text();
    // A replacement of length 0 inserts the text. The second element comes after the first, and
    // its address and depth must both win, so the values are not mixed from the two.
    text.replace(text.find("</hashtree>"), 0, "<serialization depth=\"3\" uri=\"urn:b\"/>");
    const auto metadata = read(xmlThenTree(text));
    EXPECT_EQ(metadata.getSerializationMetadata().getTreeUri(), "urn:b");
    EXPECT_EQ(metadata.getParams().getTreeDepth(), 3);
}

TEST(ThexDeserializerTest, BadDescriptionsAreRefusedBeforeTheySizeAnything) {
    struct Case {
        const char* name;
        Xml xml;
        std::string message;
    };
    // Each case spoils one field. The value 4294968320 is 2^32 + 1024 and would turn into a
    // plausible 1024 if it were cut to 32 bits, so it has to fail as a number.
    const std::vector<Case> cases = {
        {"size not a number", {.size = 0}, "Couldn't parse number in XML: For input string: \"12a\""},
        {"zero segment size", {.size = 5000, .segmentSize = "0"}, "Invalid segment size in XML: 0"},
        {"negative segment size", {.size = 5000, .segmentSize = "-1024"}, "Invalid segment size in XML: -1024"},
        {"segment size beyond 32 bits", {.size = 5000, .segmentSize = "4294968320"},
         "Couldn't parse number in XML: For input string: \"4294968320\""},
        {"zero depth", {.size = 5000, .depth = "0"}, "Invalid depth in XML: 0"},
        {"output size of another digest", {.size = 5000, .outputSize = "2147483647"},
         "Digest output size 2147483647 does not match the length 24 of http://open-content.net/spec/digest/tiger"},
        {"no serialisation element", {.size = 5000, .element = "other"}, "Missing element in XML: serializedtree"},
    };
    for (const Case& c : cases) {
        std::string text = c.xml.text();
        // The size field of the helper takes only numbers, so the bad text is patched into the
        // finished XML. The 8 characters replaced are size="0" with its quotes.
        if (std::string(c.name) == "size not a number") text.replace(text.find("size=\"0\""), 8, "size=\"12a\"");
        EXPECT_EQ(failureOf([&] { read(xmlThenTree(text)); }), c.message) << c.name;
    }
    EXPECT_EQ(failureOf([&] { read(message({thexdoc::record({.first = true, .last = true, .tnf = 1,
                                                                .type = "text/plain", .data = "x"})})); }),
              "Thex XML record not found");
    // Searching backwards from position 0 matches only at the start, so this checks the prefix and
    // leaves the parser's own position and wording open.
    EXPECT_EQ(failureOf([&] { read(xmlThenTree("<hashtree><file")); }).rfind("Error parsing XML: line ", 0), 0u);
    // A document with an external entity is refused, nothing is fetched.
    Xml entity{.size = 5000, .doctype = false,
               .extra = "<!DOCTYPE hashtree [<!ENTITY e SYSTEM \"http://127.0.0.1:9/e\">]>"};
    EXPECT_EQ(failureOf([&] { read(xmlThenTree(entity.text())); }),
              "Error parsing XML: External entities are not allowed: e");
}

TEST(ThexDeserializerTest, AMissingUriBecomesAFreshUuidUrn) {
    std::string text = Xml{.size = 5000}.text();
    // Cuts out the whole attribute: the leading space and name, the address, and one more
    // character for the closing quote.
    text.replace(text.find(" uri=\""), std::string(" uri=\"").size() + std::string(thexdoc::TREE_URI).size() + 1, "");
    const std::string uri = read(xmlThenTree(text)).getSerializationMetadata().getTreeUri();
    EXPECT_EQ(uri.rfind("urn:uuid:", 0), 0u);
    // The prefix has 9 characters and the UUID 36, which makes 45. The version digit is at 9 + 14
    // = 23 and the variant digit at 9 + 19 = 28.
    EXPECT_EQ(uri.size(), 45u);
    EXPECT_EQ(uri[23], '4') << "version 4";
    EXPECT_NE(std::string("89ab").find(uri[28]), std::string::npos) << "RFC 4122 variant";
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) seen.insert(thex::UuidUri::create());
    EXPECT_EQ(seen.size(), 100u);
}

TEST(ThexDeserializerTest, TheThexDocumentTypeComesFromTheEngineAndDriversAreChosenByName) {
    const auto dtd = ThexDeserializer::resolveEntity("", ThexDeserializer::THEX_SYSTEM_ID);
    ASSERT_TRUE(dtd.has_value());
    EXPECT_NE(dtd->find("<!ELEMENT hashtree (file, digest, serializedtree)>"), std::string::npos);
    // Any other address gives no value, whether it points to the network or to a local file.
    EXPECT_FALSE(ThexDeserializer::resolveEntity("", "http://127.0.0.1:9/thex.dtd").has_value());
    EXPECT_FALSE(ThexDeserializer::resolveEntity("", "file:///etc/passwd").has_value());

    const auto bytes = xmlThenTree(Xml{.size = 5000}.text());
    EXPECT_EQ(read(bytes, "XmlEventParser").getParams().getFileSize(), 5000);
    EXPECT_EQ(read(bytes, "thex.XmlEventParser").getParams().getFileSize(), 5000);
    // The capture starts after the two accepted names, so the single line expected can only come
    // from the unknown one. That name is logged and the default parser still reads the message.
    testsupport::LogCapture log("com.ravazivadazizod.thex.ThexDeserializer");
    EXPECT_EQ(read(bytes, "org.example.NoSuchParser").getParams().getFileSize(), 5000);
    const auto lines = log.lines();
    // The count is asserted first because the next check indexes the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Could not construct SAX builder using driver org.example.NoSuchParser, falling back to "
                             "the default",
                             0),
              0u)
        << lines[0];
}

}  // namespace
