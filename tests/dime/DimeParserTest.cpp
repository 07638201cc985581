/*
 * Checks the DIME parser against messages built in memory, from well-formed ones to ones with
 * single bytes changed or the end cut off. Records are joined into one byte stream, the parser
 * hands them out one by one, and each payload is a stream over the same input. That sharing sets
 * the order of calls the tests pin down: take a record, take its payload once, read or close it,
 * then ask for the next. Failures are compared by exception text, so a changed message breaks a
 * test even when the parser still refuses the input.
 */
#include "dime/DimeParser.h"
#include "dime/DimeRecord.h"

#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"

#include "support/DimeDocument.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using dime::DimeParser;
using dime::DimeRecord;
using dimedoc::Record;

// Joins the records with nothing between them, so each must bring its own padding for the next
// header to start where the parser looks for it.
std::shared_ptr<platform::ByteArrayInputStream> streamOf(const std::vector<std::vector<uint8_t>>& records) {
    std::vector<uint8_t> bytes;
    for (const auto& r : records) bytes.insert(bytes.end(), r.begin(), r.end());
    return std::make_shared<platform::ByteArrayInputStream>(std::move(bytes));
}

// The three-byte buffer forces several reads: a payload of 10 bytes takes at least four, which
// exercises the count the payload stream keeps between calls. Zero or a negative result ends the
// loop.
std::string readAll(platform::InputStream& in) {
    std::string out;
    uint8_t buf[3];
    for (int32_t n; (n = in.read(buf, 0, 3)) > 0;) out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    return out;
}

// The marker for a call that did not throw differs from an empty exception text, so a test can
// expect a failure whose message is "".
std::string failureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

TEST(DimeParserTest, ReadsRecordsInOrderWithTheirPaddingSkipped) {
    // Identifier of 5 bytes (3 padding bytes), of 8 (none); payloads of 10
    // (2 padding bytes) and 4 bytes; options are read and dropped.
    auto in = streamOf({dimedoc::record({.first = true, .tnf = 1, .id = "abcde", .type = "text/xml",
                                         .data = "0123456789", .options = "opt"}),
                        dimedoc::record({.tnf = 2, .id = "12345678", .type = "u", .data = "wxyz"}),
                        dimedoc::record({.last = true, .tnf = 4, .data = ""})});
    DimeParser parser(in);
    ASSERT_TRUE(parser.hasNext());
    auto first = parser.nextRecord();
    EXPECT_EQ(first->toString(),
              "DimeRecord(id='abcde', tnf='media_type', type='text/xml', length=10, first=true, last=false, "
              "continued=false)");
    EXPECT_EQ(readAll(*first->getPayload()), "0123456789");
    EXPECT_EQ(failureOf([&] { first->getPayload(); }), "produce or getPayload already called");

    auto second = parser.nextRecord();
    EXPECT_EQ(second->getId(), "12345678");
    EXPECT_EQ(second->getTypeNameFormat(), DimeRecord::TypeNameFormat::URI);
    EXPECT_EQ(second->getType(), "u");
    // Closing an unread payload skips it and its padding.
    second->getPayload()->close();

    auto third = parser.nextRecord();
    EXPECT_TRUE(third->isLast());
    EXPECT_EQ(third->getPayloadLength(), 0);
    EXPECT_EQ(readAll(*third->getPayload()), "");
    EXPECT_FALSE(parser.hasNext());
    EXPECT_EQ(failureOf([&] { parser.nextRecord(); }), "Last Message already returned");
    // Only true if the closed second payload and the empty third one also left nothing unread.
    EXPECT_EQ(in->available(), 0) << "the whole message was consumed";
}

TEST(DimeParserTest, TheNextRecordWaitsUntilThePayloadIsTakenAndRead) {
    auto in = streamOf({dimedoc::record({.first = true, .id = "a", .data = "0123456789"}),
                        dimedoc::record({.last = true, .id = "b", .data = "x"})});
    DimeParser parser(in);
    auto first = parser.nextRecord();
    // The refusal must leave the parser and the record usable, as the same record's payload is
    // taken next.
    EXPECT_EQ(failureOf([&] { parser.nextRecord(); }), "Must call getPayload() first");
    auto payload = first->getPayload();
    uint8_t buf[9];
    ASSERT_EQ(payload->read(buf, 0, 9), 9);
    // Nine of the ten bytes are read, and a single one left is enough to block the next record.
    EXPECT_EQ(failureOf([&] { parser.nextRecord(); }), "No seconds until you clear your plate.");
    ASSERT_EQ(payload->read(buf, 0, 9), 1);
    EXPECT_EQ(payload->read(buf, 0, 9), -1);
    // Getting "b" also shows that the two padding bytes after the ten data bytes were skipped;
    // otherwise the header would be read two bytes too early.
    EXPECT_EQ(parser.nextRecord()->getId(), "b");
}

TEST(DimeParserTest, HeaderFaultsFailWithTheirMessages) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    // Layout the offsets below rely on: byte 0 holds the version in its upper five bits and then
    // the flags, byte 1 the format in its upper half and reserved bits in its lower. The lengths
    // fill bytes 2 to 11, with the data length from byte 8. The identifier takes bytes 12 to 16
    // and its padding 17 to 19.
    auto base = dimedoc::record({.first = true, .last = true, .id = "abcde", .type = "t", .data = "0123456789"});
    auto with = [&](size_t at, uint8_t value) {
        auto b = base;
        b[at] = value;
        return b;
    };
    auto cut = [&](size_t n) { return std::vector<uint8_t>(base.begin(), base.begin() + static_cast<long>(n)); };
    // 0x16 is 00010 110 in binary, so version 2 with both message flags. 0x11 is format 1 with a
    // reserved bit set, and 0x50 is format 5 with none. A cut at 14 leaves two identifier bytes,
    // and a cut at 18 leaves one of three padding bytes.
    const std::vector<Case> cases = {
        {"version 2", with(0, 0x16), "Unparsable Version: 2"},
        {"reserved bits", with(1, 0x11), "Reserved header space must be all zero"},
        {"format 5", with(1, 0x50), "unrecognized value: 5"},
        {"empty stream", {}, "Unexpected end of stream"},
        {"one byte", cut(1), "Unexpected end of stream"},
        {"lengths cut short", cut(5), "unexpected end of stream"},
        {"data length cut short", cut(10), "unexpected end of stream"},
        {"identifier cut short", cut(14), "Unexpected end of stream"},
        {"identifier padding cut short", cut(18), "Unexpected end of stream"},
    };
    for (const Case& c : cases) {
        DimeParser parser(std::make_shared<platform::ByteArrayInputStream>(c.bytes));
        // The comparison is case-sensitive: an end inside the lengths reports "unexpected", the
        // other early ends "Unexpected".
        EXPECT_EQ(failureOf([&] { parser.nextRecord(); }), c.message) << c.name;
    }
    // Byte 0 of 0x0E: version 1 with MB and ME.
    DimeParser ok(std::make_shared<platform::ByteArrayInputStream>(with(0, 0x0E)));
    EXPECT_TRUE(ok.nextRecord()->isFirst());
}

TEST(DimeParserTest, PayloadsCutShortOrNegativeAreRefused) {
    // The data ends inside the payload: the bounded stream says so.
    auto bytes = dimedoc::record({.first = true, .last = true, .id = "a", .data = "0123456789"});
    // Ten data bytes and two of padding end the record, so dropping six leaves six data bytes.
    bytes.resize(bytes.size() - 6);
    DimeParser parser(std::make_shared<platform::ByteArrayInputStream>(bytes));
    // Succeeds although data is missing, because only the header and the fields before the payload
    // are read here.
    auto record = parser.nextRecord();
    auto payload = record->getPayload();
    EXPECT_NE(failureOf([&] { readAll(*payload); }), "(no failure)");
    EXPECT_EQ(failureOf([&] { payload->close(); }), "Expected 4, got 0") << "6 of the 10 bytes were there";

    // The padding is missing: its skip fails once the data is read.
    auto unpadded = dimedoc::record({.first = true, .last = true, .id = "a", .data = "0123456789"});
    unpadded.resize(unpadded.size() - 2);
    DimeParser second(std::make_shared<platform::ByteArrayInputStream>(unpadded));
    auto payload2 = second.nextRecord()->getPayload();
    EXPECT_EQ(failureOf([&] { readAll(*payload2); }), "Expected 2, got 0");

    // A data length with its top bit set is negative.
    auto negative = dimedoc::record({.first = true, .last = true, .id = "a", .data = "x"});
    // Byte 8 is the highest byte of the big-endian length, so 1 becomes 0x80000001, negative as a
    // signed 32-bit number.
    negative[8] = 0x80;
    DimeParser third(std::make_shared<platform::ByteArrayInputStream>(negative));
    auto r = third.nextRecord();
    EXPECT_LT(r->getPayloadLength(), 0);
    // The record itself is still returned; the negative length is refused only when the payload is
    // asked for.
    EXPECT_EQ(failureOf([&] { r->getPayload(); }), "count must be >= 0");

    DimeParser fourth(std::make_shared<platform::ByteArrayInputStream>(std::vector<uint8_t>{}));
    // On the same empty input nextRecord reports "Unexpected end of stream", while next replaces
    // that text with its own.
    EXPECT_EQ(failureOf([&] { fourth.next(); }), "IOException");
    EXPECT_EQ(failureOf([&] { fourth.remove(); }), "");
}

TEST(DimeParserTest, TypeNameFormatsHaveTheirTextsAndValues) {
    const std::vector<std::string> texts = {"unchanged", "media_type", "uri", "unknown", "none"};
    for (int32_t v = 0; v < 5; ++v) {
        // The position in the list is the numeric value, so the order of the texts matters.
        EXPECT_EQ(DimeRecord::TypeNameFormat::valueOf(v).toString(), texts[static_cast<size_t>(v)]);
        EXPECT_EQ(DimeRecord::TypeNameFormat::valueOf(v).hashCode(), v);
    }
    // Covers the value just below the range; the one just above, 5, is covered by the header case
    // with 0x50.
    EXPECT_EQ(failureOf([] { DimeRecord::TypeNameFormat::valueOf(-1); }), "unrecognized value: -1");
}

}  // namespace
