/*
 * Builds small FLV files in memory and walks them with the reader, checking tag positions, bodies,
 * decoded flags and the treatment of damaged input. The stream header must be read first; then
 * each getNextTagHeader call skips what is left of the previous body and returns the next head, or
 * null at the end. A record here is 4 bytes of previous tag size, an 11-byte tag head and the
 * body, and getPos of a header names the start of the record. Faults are remembered, so a reader
 * that has failed gives the same message again.
 */
#include "flv/FlvStreamReader.h"

#include "flv/FlvException.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"

#include "support/FlvFiles.h"
#include "support/LogCapture.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using flv::FlvStreamReader;
using flv::FlvTagHeader;
using flv::FlvTagType;
using testsupport::FlvFile;
using testsupport::messageOf;

namespace {

std::shared_ptr<platform::InputStream> streamOf(const std::string& bytes) {
    return std::make_shared<platform::ByteArrayInputStream>(bytes);
}

// Hands out its bytes a few at a time, then fails.
class FailingStream : public platform::InputStream {
public:
    // failAt is the number of bytes delivered before the failure, which lets a test place the
    // fault inside a header or a body.
    FailingStream(std::string bytes, size_t failAt) : bytes_(std::move(bytes)), failAt_(failAt) {}
    using InputStream::read;
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override {
        // This test comes before the end test, so a cut at or before the end of the data throws
        // and does not look like a normal end. It also keeps failAt_ - pos_ below from wrapping
        // around, as both are unsigned.
        if (pos_ >= failAt_) throw platform::IOException("wire cut");
        // At most 3 bytes per call: a reader that expects one read to fill its buffer would fail
        // here.
        size_t n = std::min<size_t>({static_cast<size_t>(len), failAt_ - pos_, 3});
        if (pos_ >= bytes_.size()) return -1;
        n = std::min(n, bytes_.size() - pos_);
        std::copy_n(bytes_.data() + pos_, n, buf + off);
        pos_ += n;
        return static_cast<int32_t>(n);
    }
    // Skips nothing, which a stream is allowed to do, so the reader has to get past a body in some
    // other way, such as reading it.
    int64_t skip(int64_t) override { return 0; }

private:
    std::string bytes_;
    size_t failAt_;
    size_t pos_ = 0;
};

// Reads until a negative count. The chunk size is a parameter so that bodies can be fetched one
// byte at a time or with a buffer larger than the body.
std::string readAll(platform::InputStream& in, int32_t chunk = 7) {
    std::string out;
    std::vector<uint8_t> buf(chunk);
    int32_t n;
    while ((n = in.read(buf.data(), 0, chunk)) >= 0) out.append(buf.begin(), buf.begin() + n);
    return out;
}

}  // namespace

TEST(FlvStreamReader, HeaderFaultsAreReportedAndKept) {
    const std::string good = FlvFile().bytes();
    // Copies the good header and changes one byte. Index 2 is in the signature, 3 is the version,
    // 4 the stream type, and 5 to 8 hold the header length, high byte first: 10 at index 8 claims
    // 10 bytes instead of 9, and 1 at index 6 claims 65545.
    auto with = [&](size_t at, char value) {
        std::string bytes = good;
        bytes[at] = value;
        return bytes;
    };
    struct Case {
        std::string bytes;
        std::string message;
    } cases[] = {
        {"", "Failed to read FLV stream header"},
        {good.substr(0, 5), "FLV stream is missing bytes"},
        {with(2, 'X'), "Stream is not an FLV stream"},
        {with(3, 2), "FLV streams of version unknown are not supported"},
        {with(4, 0), "Unknown FLV stream type"},
        {with(4, 7), "Unknown FLV stream type"},
        {with(8, 10), "Stream has an unsupported FLV stream header offset"},
        {with(6, 1), "Stream has an unsupported FLV stream header offset"},
    };
    for (const auto& c : cases) {
        FlvStreamReader reader(streamOf(c.bytes));
        EXPECT_EQ(messageOf([&] { reader.getStreamHeader(); }), c.message) << c.message;
        // The input is already used up, so a second real read would report an empty stream.
        // Getting the first message again shows that it was stored.
        EXPECT_EQ(messageOf([&] { reader.getStreamHeader(); }), c.message) << "kept: " << c.message;
        EXPECT_EQ(messageOf([&] { reader.getNextTagHeader(); }), c.message) << "kept: " << c.message;
    }

    // Four bytes arrive and then the input throws; the reader turns the I/O error into its own
    // exception type and keeps that one too.
    FlvStreamReader failing(std::make_shared<FailingStream>(good, 4));
    EXPECT_THROW(failing.getStreamHeader(), flv::MalformedFlvStreamException);
    EXPECT_EQ(messageOf([&] { failing.getStreamHeader(); }), "Caught exception reading underlying stream");

    EXPECT_EQ(messageOf([] { FlvStreamReader reader(nullptr); }), "Null FLV input stream");
}

TEST(FlvStreamReader, HeaderOnlyFileEndsAtOnceAndOrderIsChecked) {
    FlvStreamReader reader(streamOf(FlvFile(1).bytes()));
    // Calling in the wrong order is refused without harm to the reader: the header can still be
    // read afterwards.
    EXPECT_EQ(messageOf([&] { reader.getNextTagHeader(); }),
              "Must call getStreamHeader before calling getNextTagHeader");
    const auto& header = reader.getStreamHeader();
    EXPECT_EQ(header.getSignature(), "FLV");
    EXPECT_EQ(header.getStreamVersion(), flv::FlvStreamVersion::V1);
    EXPECT_EQ(header.getStreamType(), flv::FlvStreamType::VIDEO);
    EXPECT_EQ(std::string(header.getBytes().begin(), header.getBytes().end()), FlvFile(1).bytes());
    EXPECT_EQ(&reader.getStreamHeader(), &header);
    EXPECT_EQ(reader.getNextTagHeader(), nullptr);
    // The end is stable: asking again gives null again, and the position stays at 9, the length of
    // the header.
    EXPECT_EQ(reader.getNextTagHeader(), nullptr);
    EXPECT_EQ(reader.getPos(), 9);
}

// The reader must land on the next record however much of a body was taken: nothing, a part or the
// whole. With 15 bytes in front of each body, the records start at 9, 24, 54, 70, 100 and 121.
TEST(FlvStreamReader, WalksTagsWhateverIsReadOfTheirBodies) {
    FlvFile file;
    file.meta("")                              // empty meta: the next head follows at once
        .meta("onMetaData-body")               // left unread
        .audio(std::string(1, '\x2F'), 10)     // body is only the flags byte
        .video("\x12" "frame-one-body", 40)    // read half
        .audio("\x2E" "sound", 50)             // read whole
        .video("\x22" "last", 80);
    FlvStreamReader reader(streamOf(file.bytes()));
    reader.getStreamHeader();

    std::vector<std::string> bodies;
    std::shared_ptr<FlvTagHeader> reuse;
    size_t index = 0;
    while (auto header = reader.getNextTagHeader(reuse)) {
        ASSERT_LT(index, file.offsets().size());
        EXPECT_EQ(header->getPos(), static_cast<int64_t>(file.offsets()[index])) << header->toString();
        // A header passed in is filled again and returned, so its earlier values are gone after
        // the call. On the first round reuse is null and a new header is made.
        if (reuse) {
            EXPECT_EQ(header, reuse);
        }
        reuse = header;
        switch (index) {
            case 2: {
                EXPECT_EQ(header->getTagBodyLength(), 1);
                auto body = reader.getTagBodyStream();
                // A repeated request gives the same stream, not a second one that would start
                // over. The flags byte, which the reader needs for the header fields, is still
                // delivered as the first byte of the body.
                EXPECT_EQ(reader.getTagBodyStream(), body);
                EXPECT_EQ(readAll(*body), "\x2F");
                break;
            }
            case 3: {
                auto body = reader.getTagBodyStream();
                // Takes 5 of the 15 body bytes; the next getNextTagHeader call has to skip the
                // other 10.
                uint8_t buf[5];
                ASSERT_EQ(body->read(buf, 0, 5), 5);
                // The literal is split because f is a hex digit and would otherwise be taken into
                // the escape.
                EXPECT_EQ(std::string(buf, buf + 5), "\x12" "fram");
                break;
            }
            // With one-byte reads the flags byte and the rest of the body arrive in separate
            // calls; the next case asks for 100 bytes and must still stop at the end of its body.
            case 4: bodies.push_back(readAll(*reader.getTagBodyStream(), 1)); break;
            case 5: bodies.push_back(readAll(*reader.getTagBodyStream(), 100)); break;
            default: break;
        }
        ++index;
    }
    EXPECT_EQ(index, 6u);
    EXPECT_EQ(bodies, (std::vector<std::string>{"\x2E" "sound", "\x22" "last"}));
    EXPECT_EQ(reader.getPos(), static_cast<int64_t>(file.bytes().size()));
}

// Audio and video bodies normally begin with a flags byte that is read along with the head. With
// body length 0 there is none, and reading one anyway would take the first byte of the next record
// and shift what follows. The positions 9, 24 and 39 are exactly 15 apart.
TEST(FlvStreamReader, AudioOrVideoTagWithoutBodyDoesNotEatTheNextRecord) {
    FlvFile file;
    file.video("", 0).audio("", 0).meta("m");
    FlvStreamReader reader(streamOf(file.bytes()));
    reader.getStreamHeader();
    std::vector<std::string> seen;
    while (auto header = reader.getNextTagHeader()) {
        seen.push_back(toString(header->getTagType()) + "@" + std::to_string(header->getPos()));
        if (header->getTagType() != FlvTagType::META) {
            EXPECT_EQ(readAll(*reader.getTagBodyStream()), "");
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"video@9", "audio@24", "meta@39"}));
}

TEST(FlvStreamReader, CutOrBadTagHeads) {
    FlvFile file;
    file.meta("abc").video("\x12" "xyz", 0);
    const std::string& bytes = file.bytes();

    {  // a stream ending 10 bytes into the second head: a warning and the end
        testsupport::LogCapture warnings("com.tandrix.flv.FlvStreamReader");
        FlvStreamReader reader(streamOf(bytes.substr(0, file.offsets()[1] + 10)));
        reader.getStreamHeader();
        ASSERT_NE(reader.getNextTagHeader(), nullptr);
        EXPECT_EQ(reader.getNextTagHeader(), nullptr);
        EXPECT_EQ(reader.getNextTagHeader(), nullptr);
        // Two calls returned null but a single warning was logged, so the end is remembered and
        // not found anew.
        EXPECT_EQ(warnings.lines(), std::vector<std::string>{"FLV stream is missing bytes"});
    }
    struct Case {
        char type;
        size_t keep;  // bytes of the second record kept
        std::string message;
    } cases[] = {
        {'\x15', 15, "Unexpected tag type 21"},
        {'\xFF', 16, "Unexpected tag type -1"},
        {'\x07', 6, "Unexpected tag type 7"},
    };
    // The type byte follows the 4 bytes of previous tag size, hence offset 4. It is read as a
    // signed byte, so 0xFF is reported as -1. The last case keeps 6 of the record's bytes and
    // still fails on its type, so a bad type counts before missing bytes do.
    for (const auto& c : cases) {
        std::string broken = bytes;
        broken[file.offsets()[1] + 4] = c.type;
        broken.resize(file.offsets()[1] + c.keep);
        FlvStreamReader reader(streamOf(broken));
        reader.getStreamHeader();
        ASSERT_NE(reader.getNextTagHeader(), nullptr);
        EXPECT_EQ(messageOf([&] { reader.getNextTagHeader(); }), c.message);
    }

    // A failing input is kept.
    FlvStreamReader reader(std::make_shared<FailingStream>(bytes, file.offsets()[1] - 1));
    reader.getStreamHeader();
    reader.getNextTagHeader();
    EXPECT_EQ(messageOf([&] { reader.getNextTagHeader(); }), "Caught exception skipping FLV data");
    EXPECT_EQ(messageOf([&] { reader.getNextTagHeader(); }), "Caught exception skipping FLV data");
}

// For video the high four bits of the flags are the frame type and the low four the codec: 0x34 is
// frame type 3 and codec 4. For audio they are format (4 bits), rate (2), sample size (1) and
// channels (1): 0x2F splits into 2, 3, 1 and 1. Undefined values print as unknown in the text
// form, whereas the getters below throw on them.
TEST(FlvStreamReader, TagFieldsAndTheirTextForm) {
    struct Case {
        uint8_t type;
        uint8_t flags;
        std::string ends;
    } cases[] = {
        {9, 0x05, ":vc=unknown:vft=unknown"},
        {9, 0x12, ":vc=Sorenson H.263:vft=keyframe"},
        {9, 0x34, ":vc=On2 VP6:vft=disposable interframe"},
        {8, 0x2F, ":at=stereo:as=16-bit:ar=44 Khz:af=MP3"},
        {8, 0x30, ":at=mono:as=8-bit:ar=5.5 Khz:af=unknown"},
        {18, 0x00, ":ts=7"},
    };
    for (const auto& c : cases) {
        FlvFile file;
        file.tag(c.type, std::string(1, static_cast<char>(c.flags)) + "rest", 7);
        FlvStreamReader reader(streamOf(file.bytes()));
        reader.getStreamHeader();
        auto header = reader.getNextTagHeader();
        ASSERT_NE(header, nullptr);
        std::string text = header->toString();
        // Compares the end of the text; the min keeps the start index from wrapping when the text
        // is shorter than the expected ending.
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), c.ends.size())), c.ends) << text;
        EXPECT_EQ(text.rfind("pos=9:type=", 0), 0u) << text;
        EXPECT_EQ(header->getTimestamp(), 7);
        // The flags byte counts as part of the body: 1 + 4 bytes of rest.
        EXPECT_EQ(header->getTagBodyLength(), 5);
    }

    FlvFile file;
    file.video("\x05" "x", 0).audio("\x3F", 0).meta("");
    FlvStreamReader reader(streamOf(file.bytes()));
    reader.getStreamHeader();
    auto video = reader.getNextTagHeader();
    EXPECT_EQ(messageOf([&] { video->getCodecId(); }), "Invalid codec identifier 5");
    EXPECT_EQ(messageOf([&] { video->getVideoFrameType(); }), "Invalid video frame type 0");
    EXPECT_EQ(messageOf([&] { video->getAudioFormat(); }), "Attempt to get audio format from a non-audio tag");
    auto audio = reader.getNextTagHeader();
    EXPECT_EQ(messageOf([&] { audio->getAudioFormat(); }), "Invalid audio format 3");
    // The fields are decoded one by one: 0x3F has an invalid format, yet its rate bits still give
    // 44 kHz.
    EXPECT_EQ(audio->getAudioRate(), flv::FlvAudioRate::KHZ_44);
    EXPECT_EQ(messageOf([&] { audio->getCodecId(); }), "Attempt to get codec id from a non-video tag");
    auto meta = reader.getNextTagHeader();
    EXPECT_EQ(messageOf([&] { meta->getAudioType(); }), "Attempt to get audio type from a non-audio tag");
    EXPECT_EQ(messageOf([&] { meta->getVideoFrameType(); }),
              "Attempt to get video frame type from a non-video tag");
}

TEST(FlvStreamReader, HeadersOnlyCountsAbsentBodies) {
    FlvFile file;
    file.meta("12345").video("\x12" "ab", 0);
    // The same heads without bodies (a video head keeps its flags byte).
    std::string heads = file.bytes().substr(0, file.offsets()[0] + 15) +
                        file.bytes().substr(file.offsets()[1], 16);
    // The second argument tells the reader that the bodies are absent, so it moves its position
    // past them without reading.
    FlvStreamReader reader(streamOf(heads), true);
    reader.getStreamHeader();
    auto meta = reader.getNextTagHeader();
    EXPECT_EQ(messageOf([&] { reader.getTagBodyStream(); }), "Cannot request tag body stream on headers-only stream");
    auto video = reader.getNextTagHeader();
    ASSERT_NE(video, nullptr);
    // In the shortened input this record begins at 24, but the reported position is 29, the place
    // it has in the full file: 9 + 15 + 5 body bytes that are counted though not present.
    EXPECT_EQ(video->getPos(), static_cast<int64_t>(file.offsets()[1]));
    // Two bytes of the video body are absent as well; the reader must reach a plain end here and
    // not report them as missing.
    EXPECT_EQ(reader.getNextTagHeader(), nullptr);
}
