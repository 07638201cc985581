/*
 * Round-trips records and single values through the custom output and input streams, and pins the
 * exact bytes and the error types on the way. Tests get their input from written(), which collects
 * what a callback writes, or spell it out by hand, and hand it to reader(), which wraps it in a
 * stream with a class name set. readObject() goes by that name: the registrars here put the record
 * types into a shared registry, which creates the object that is then filled from the stream. The
 * data carries no type name, so a test must name the type that matches its bytes.
 */
#include "io/CustomInputStream.h"
#include "io/CustomOutputStream.h"
#include "io/QuasiExternalizable.h"
#include "platform/ByteArrayOutputStream.h"
#include "platform/Exception.h"

#include "StreamTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using streamtest::PlainStream;

namespace {

// A record with one field of every writer kind.
class StreamTestRecord : public io::QuasiExternalizable {
public:
    // The order and width of these writes are the whole format: 4 + 8 + 1 + 2 + 2 + 4 + 8 = 29
    // bytes, then the text behind its two-byte length. Nothing marks a field, so readExternal must
    // follow the same order, and a change here needs the same change there.
    void writeExternal(io::CustomOutputStream& out) const override {
        out.writeInt(number);
        out.writeLong(big);
        out.writeBoolean(flag);
        out.writeShort(small);
        out.writeChar(letter);
        out.writeFloat(ratio);
        out.writeDouble(precise);
        out.writeUTF(text);
    }
    void readExternal(io::CustomInputStream& in) override {
        number = in.readInt();
        big = in.readLong();
        flag = in.readBoolean();
        small = in.readShort();
        letter = in.readChar();
        ratio = in.readFloat();
        precise = in.readDouble();
        text = in.readUTF();
    }

    int32_t number = 0;
    int64_t big = 0;
    bool flag = false;
    int16_t small = 0;
    char16_t letter = 0;
    float ratio = 0;
    double precise = 0;
    std::string text;
};

// A record that writes two plain bytes.
class TwoBytesRecord : public io::QuasiExternalizable {
public:
    void writeExternal(io::CustomOutputStream& out) const override { out.write(std::string_view("hi")); }
    void readExternal(io::CustomInputStream& in) override {
        value.push_back(static_cast<char>(in.readUnsignedByte()));
        value.push_back(static_cast<char>(in.readUnsignedByte()));
    }
    std::string value;
};

// Cannot be built: the constructor throws, so the failure arises while the registry creates the
// object and readExternal is not reached.
class FailingToCreateRecord : public io::QuasiExternalizable {
public:
    FailingToCreateRecord() { throw platform::IllegalStateException("cannot build"); }
    void writeExternal(io::CustomOutputStream&) const override {}
    void readExternal(io::CustomInputStream&) override {}
};

// At namespace scope, so the names are registered during static initialisation, before gtest runs
// the tests. The string, not the C++ type name, is what reader() must be given.
const io::QuasiExternalizableRegistry::Registrar<StreamTestRecord> recordRegistrar("test.io.StreamTestRecord");
const io::QuasiExternalizableRegistry::Registrar<TwoBytesRecord> twoBytesRegistrar("test.io.TwoBytesRecord");
const io::QuasiExternalizableRegistry::Registrar<FailingToCreateRecord> failingRegistrar(
    "test.io.FailingToCreateRecord");

// The size check runs without a flush or close first, so it also fails if the stream counts bytes
// it has not passed on. An exception leaving the callback would skip the check and lose the bytes,
// so tests of a refused write catch it inside the callback.
std::vector<uint8_t> written(const std::function<void(io::CustomOutputStream&)>& write) {
    auto sink = std::make_shared<platform::ByteArrayOutputStream>();
    io::CustomOutputStream out(sink);
    write(out);
    EXPECT_EQ(out.size(), static_cast<int64_t>(sink->size()));
    return sink->bytes();
}

// Both kinds of inner stream are needed because readObject() looks at the first bytes before it
// reads the record, and those bytes must stay readable whether or not the inner stream can go back
// to a mark.
std::shared_ptr<io::CustomInputStream> reader(std::vector<uint8_t> data, bool markable, std::string className) {
    std::shared_ptr<platform::InputStream> inner;
    if (markable)
        inner = std::make_shared<platform::ByteArrayInputStream>(std::move(data));
    else
        inner = std::make_shared<PlainStream>(std::move(data));
    auto in = std::make_shared<io::CustomInputStream>(inner);
    in->setClassName(std::move(className));
    return in;
}

TEST(CustomOutputStreamTest, WritersUseTheBigEndianDataLayout) {
    EXPECT_EQ(written([](auto& o) { o.writeInt(0x01020304); }), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(written([](auto& o) { o.writeShort(-2); }), (std::vector<uint8_t>{0xFF, 0xFE}));
    EXPECT_EQ(written([](auto& o) { o.writeLong(-2); }),
              (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(written([](auto& o) { o.writeBoolean(true); o.writeBoolean(false); }),
              (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(written([](auto& o) { o.writeFloat(1.0f); }), (std::vector<uint8_t>{0x3F, 0x80, 0, 0}));
    // Asks for a NaN with a payload; the writer must still give the one canonical pattern 7F C0 00
    // 00.
    EXPECT_EQ(written([](auto& o) { o.writeFloat(std::nanf("7")); }),
              (std::vector<uint8_t>{0x7F, 0xC0, 0, 0}));
    // C3 A9 is the UTF-8 form of the single character U+00E9. The text is decoded before it is
    // written, so that character becomes one byte here and two bytes, 00 E9, in writeChars.
    EXPECT_EQ(written([](auto& o) { o.writeBytes("A\xC3\xA9"); }), (std::vector<uint8_t>{0x41, 0xE9}));
    EXPECT_EQ(written([](auto& o) { o.writeChars("A\xC3\xA9"); }),
              (std::vector<uint8_t>{0x00, 0x41, 0x00, 0xE9}));
}

TEST(CustomOutputStreamTest, WriteUtfUsesModifiedUtf8) {
    // "A", U+0000, U+00E9, U+20AC, U+1F600
    const std::string text = std::string("A") + '\0' + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // The prefix 00 0E counts encoded bytes, not characters: 1 + 2 + 2 + 3 + 6 = 14. U+0000 takes
    // two bytes, C0 80, and U+1F600 is split into the surrogates D83D and DE00 with three bytes
    // each, where plain UTF-8 would use four in all.
    const std::vector<uint8_t> expected = {0x00, 0x0E, 0x41, 0xC0, 0x80, 0xC3, 0xA9, 0xE2, 0x82,
                                           0xAC, 0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80};
    const std::vector<uint8_t> data = written([&](auto& o) { o.writeUTF(text); });
    EXPECT_EQ(data, expected);
    EXPECT_EQ(reader(data, true, "")->readUTF(), text);

    // Malformed UTF-8 is carried as U+FFFD rather than passed through.
    EXPECT_EQ(reader(written([](auto& o) { o.writeUTF("a\xFF"); }), true, "")->readUTF(), "a\xEF\xBF\xBD");
}

// The length prefix has two bytes, so 65535 encoded bytes are the most it can state; with the
// prefix that makes 65537. One byte more must be refused before the prefix goes out, or the sink
// would be left with a broken record.
TEST(CustomOutputStreamTest, TooLongUtfIsRefusedBeforeWriting) {
    EXPECT_TRUE(written([](auto& o) {
                    EXPECT_THROW(o.writeUTF(std::string(65536, 'a')), platform::IOException);
                }).empty());
    EXPECT_EQ(written([](auto& o) { o.writeUTF(std::string(65535, 'a')); }).size(), 65537u);
}

TEST(CustomOutputStreamTest, WriteObjectAddsNothingAndRefusesNone) {
    TwoBytesRecord record;
    EXPECT_EQ(written([&](auto& o) { o.writeObject(record); }), (std::vector<uint8_t>{'h', 'i'}));

    // Starts from a fresh sink, so the emptiness check below shows that null is refused before a
    // byte is written.
    std::vector<uint8_t> data = written([](auto& o) {
        try {
            o.writeObject(nullptr);
            ADD_FAILURE() << "expected a refusal";
        } catch (const platform::IOException& e) {
            EXPECT_STREQ(e.what(), "obj must be an instance of QuasiExternalizable.");
        }
    });
    EXPECT_TRUE(data.empty());
}

class CustomInputStreamTest : public testing::TestWithParam<bool> {
protected:
    bool markable() const { return GetParam(); }
};

TEST_P(CustomInputStreamTest, RoundTripsARegisteredRecord) {
    StreamTestRecord record;
    record.number = -123456789;
    record.big = INT64_MIN + 5;
    record.flag = true;
    record.small = -300;
    record.letter = u'\u00E9';
    record.ratio = -2.5f;
    record.precise = 1.0 / 3.0;
    record.text = "stored \xE2\x82\xAC text";
    std::vector<uint8_t> data = written([&](auto& o) {
        // Each record takes 29 + 2 + 15 = 46 bytes, the euro sign counting three. Two in a row
        // show that reading the first takes exactly its own 46, peeked bytes included; otherwise
        // the second would start at the wrong place.
        o.writeObject(record);
        o.writeObject(record);
    });

    auto in = reader(data, markable(), "test.io.StreamTestRecord");
    for (int i = 0; i < 2; ++i) {
        auto back = in->readObjectAs<StreamTestRecord>();
        EXPECT_EQ(back->number, record.number);
        EXPECT_EQ(back->big, record.big);
        EXPECT_EQ(back->flag, record.flag);
        EXPECT_EQ(back->small, record.small);
        EXPECT_EQ(back->letter, record.letter);
        EXPECT_EQ(back->ratio, record.ratio);
        EXPECT_EQ(back->precise, record.precise);
        EXPECT_EQ(back->text, record.text);
    }
    EXPECT_EQ(in->read(), -1);
}

TEST_P(CustomInputStreamTest, ShortRecordReadsPassTheirErrorOn) {
    auto in = reader({'h'}, markable(), "test.io.TwoBytesRecord");
    EXPECT_THROW(in->readObject(), platform::EOFException);
    // Two bytes are enough for the peek, the record itself reads past the end.
    auto record = reader(written([](auto& o) { o.writeInt(7); }), markable(), "test.io.StreamTestRecord");
    // The four bytes 00 00 00 07 fill the first field, and the readLong() after it meets the end
    // of the data.
    EXPECT_THROW(record->readObject(), platform::EOFException);
}

TEST_P(CustomInputStreamTest, GenericSerializationDataIsRefusedAndLeftInPlace) {
    auto in = reader({0xAC, 0xED, 0x00, 0x05}, markable(), "test.io.StreamTestRecord");
    try {
        in->readObject();
        FAIL() << "expected a refusal";
    } catch (const platform::IOException& e) {
        EXPECT_NE(std::string(e.what()).find("generic object-serialization format"), std::string::npos)
            << e.what();
    }
    // Reading the same four bytes after the refusal shows that the peek gave back what it took, so
    // a caller can still treat the data in another way.
    EXPECT_EQ(in->readUnsignedShort(), 0xACED);
    EXPECT_EQ(in->readUnsignedShort(), 5);
}

// With two bytes of data and the same class name, the next test gets an IllegalStateException.
// EOFException here therefore fixes the order of the checks: data first, name second.
TEST_P(CustomInputStreamTest, EmptyDataFailsBeforeTheClassNameIsLookedAt) {
    EXPECT_THROW(reader({}, markable(), "")->readObject(), platform::EOFException);
}

// Two bytes of data let the peek succeed, so the name check is reached. A name that was not set is
// the caller's mistake and gives IllegalStateException; a name the registry does not know counts
// as bad input and gives IOException.
TEST_P(CustomInputStreamTest, ClassNameMustBeSetAndRegistered) {
    try {
        reader({'h', 'i'}, markable(), "")->readObject();
        FAIL() << "expected an invalid-state error";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(),
                     "Clients must call setClassName() with a non null value prior to calling readObject()");
    }
    try {
        reader({'h', 'i'}, markable(), "com.example.Unregistered")->readObject();
        FAIL() << "expected an I/O error";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "Unknown record type: com.example.Unregistered");
    }
}

// Runs each TEST_P above once per kind of inner stream; the suffix tells which one failed.
INSTANTIATE_TEST_SUITE_P(InnerStreams, CustomInputStreamTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Markable" : "NotMarkable"; });

TEST(CustomInputStreamCreationTest, CreationFailureIsWrappedWithItsCause) {
    auto in = reader({'h', 'i'}, true, "test.io.FailingToCreateRecord");
    try {
        in->readObject();
        FAIL() << "expected an I/O error";
    } catch (const platform::IOException& e) {
        EXPECT_STREQ(e.what(), "cannot build");
        // Must be an ASSERT, since rethrowing a null exception_ptr is undefined. The wrapper takes
        // over the message, and the original type can be seen only through the cause.
        ASSERT_TRUE(e.getCause());
        EXPECT_THROW(std::rethrow_exception(e.getCause()), platform::IllegalStateException);
    }
}

// The class name decides what is created, not the template argument. A mismatch must surface as an
// IOException rather than as a null pointer.
TEST(CustomInputStreamCreationTest, WrongExpectedTypeIsRefused) {
    auto in = reader({'h', 'i'}, true, "test.io.TwoBytesRecord");
    EXPECT_THROW(in->readObjectAs<StreamTestRecord>(), platform::IOException);
}

// The registry is shared by the tests of this process, so a second registration that took effect
// would make the other tests read the wrong type. A null factory is refused too and leaves its
// name unregistered.
TEST(QuasiExternalizableRegistryTest, FirstRegistrationOfANameStays) {
    EXPECT_TRUE(io::QuasiExternalizableRegistry::isRegistered("test.io.TwoBytesRecord"));
    EXPECT_FALSE(io::QuasiExternalizableRegistry::registerType(
        "test.io.TwoBytesRecord", [] { return std::make_shared<StreamTestRecord>(); }));
    EXPECT_FALSE(io::QuasiExternalizableRegistry::registerType("test.io.Empty", nullptr));
    EXPECT_FALSE(io::QuasiExternalizableRegistry::isRegistered("test.io.Empty"));
    EXPECT_TRUE(std::dynamic_pointer_cast<TwoBytesRecord>(
        io::QuasiExternalizableRegistry::create("test.io.TwoBytesRecord")));
}

TEST(CustomInputStreamReadersTest, MalformedModifiedUtf8IsAnIoError) {
    const std::vector<std::vector<uint8_t>> cases = {
        {0x00, 0x01, 0xC3},              // partial character at the end
        {0x00, 0x02, 0xC3, 0x41},        // bad continuation
        {0x00, 0x01, 0xF0},              // no such lead byte
        {0x00, 0x03, 0xE2, 0x82, 0x41},  // bad third byte
    };
    for (const auto& data : cases) EXPECT_THROW(reader(data, true, "")->readUTF(), platform::IOException);
    // The prefix promises five bytes and one follows, so this is missing data rather than bad
    // encoding. In the cases above the prefix matches the number of bytes given.
    EXPECT_THROW(reader({0x00, 0x05, 'a'}, true, "")->readUTF(), platform::EOFException);
}

}  // namespace
