/*
 * Walks the input as a small state machine: the file header is checked once, then each call reads
 * one tag head and notes how many body bytes still lie ahead. That count is either skipped by the
 * next call or handed over to a body stream, which then owns those bytes until it is drained.
 * Reader and body stream advance the same input and position, so their calls must not be mixed
 * from several threads. Stream failures go through one function that stores them before throwing.
 */
#include "flv/FlvStreamReader.h"

#include "flv/FlvConstants.h"
#include "flv/FlvException.h"
#include "flv/IntegerConverter.h"
#include "platform/Exception.h"
#include "platform/Logging.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace flv {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.tandrix.flv.FlvStreamReader");
    return l;
}

}  // namespace

// The body of one tag: the flags byte kept in the head (audio and video),
// then the next `remaining` bytes of the input, each read counted in the
// reader's position.
class FlvStreamReader::TagBodyInputStream : public platform::InputStream {
public:
    TagBodyInputStream(std::shared_ptr<Input> input, std::optional<uint8_t> firstByte, int64_t remaining)
        : input_(std::move(input)), firstByte_(firstByte), remaining_(remaining) {}

    using InputStream::read;
    // Serves the kept flags byte first, then input bytes. The flags byte is not added to the
    // position, because reading the head already counted it.
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override {
        if (len <= 0) return 0;
        int32_t count = 0;
        if (firstByte_) {
            buf[off] = *firstByte_;
            firstByte_.reset();
            ++off;
            --len;
            count = 1;
            // Returns before touching the input when the caller's buffer is full or the body was
            // the flags byte alone.
            if (len == 0 || remaining_ == 0) return count;
        }
        if (remaining_ <= 0) return count > 0 ? count : -1;
        // The cap at the remaining length keeps a large read from running into the next tag's
        // head.
        int32_t want = static_cast<int32_t>(std::min<int64_t>(len, remaining_));
        int32_t n = input_->in->read(buf, off, want);
        if (n < 0) {
            // The input ended inside the body: nothing more will come.
            remaining_ = 0;
            return count > 0 ? count : -1;
        }
        remaining_ -= n;
        input_->pos += n;
        return count + n;
    }
    // Counts what is left of the body by its declared length, not what the input could deliver at
    // once; the flags byte adds one while it is unread.
    int32_t available() override {
        return static_cast<int32_t>(std::min<int64_t>(remaining_ + (firstByte_ ? 1 : 0),
                                                      std::numeric_limits<int32_t>::max()));
    }

private:
    std::shared_ptr<Input> input_;
    std::optional<uint8_t> firstByte_;
    int64_t remaining_;
};

FlvStreamReader::FlvStreamReader(std::shared_ptr<platform::InputStream> in, bool headersOnly)
    : input_(std::make_shared<Input>()), headersOnly_(headersOnly) {
    if (!in) throw platform::NullPointerException("Null FLV input stream");
    input_->in = std::move(in);
}

int64_t FlvStreamReader::getPos() const { return input_->pos; }

// Storing comes before throwing, so that raiseStored can raise the same exception object on a
// later call.
void FlvStreamReader::fail(std::exception_ptr e) {
    streamException_ = e;
    std::rethrow_exception(e);
}

void FlvStreamReader::raiseStored() const {
    if (streamException_) std::rethrow_exception(streamException_);
}

// The position grows with each piece, so bytes read before a failure or an early end are counted.
// A result below len means that the input ended.
int32_t FlvStreamReader::readFully(uint8_t* buf, int32_t len) {
    int32_t got = 0;
    while (got < len) {
        int32_t n = input_->in->read(buf, got, len - got);
        if (n < 0) break;
        got += n;
        input_->pos += n;
    }
    return got;
}

// Leaves the position alone; the caller adds the whole count itself. At the end of the input it
// returns quietly, and the next head read then finds no bytes.
void FlvStreamReader::skipInput(int64_t n) {
    while (n > 0) {
        int64_t skipped = input_->in->skip(n);
        if (skipped > 0) {
            n -= skipped;
            continue;
        }
        // skip may stop short without being at the end; a read tells.
        int32_t want = static_cast<int32_t>(std::min<int64_t>(n, tagBodyDrainBuf_.size()));
        int32_t got = input_->in->read(tagBodyDrainBuf_.data(), 0, want);
        if (got < 0) return;
        n -= got;
    }
}

const FlvStreamHeader& FlvStreamReader::getStreamHeader() {
    // This test precedes raiseStored, so a header once read stays available even after a later
    // failure.
    if (streamHeader_) return *streamHeader_;
    raiseStored();
    std::array<uint8_t, FlvStreamHeader::SIZE> bytes{};
    int32_t got;
    try {
        // Zeroed bytes and the returned count let the checks below tell an empty input from a cut
        // header. They run in order, so the first mismatch decides which exception is kept.
        got = readFully(bytes.data(), FlvStreamHeader::SIZE);
    } catch (const platform::IOException&) {
        fail(std::make_exception_ptr(
            MalformedFlvStreamException("Caught exception reading underlying stream", std::current_exception())));
    }
    if (got == 0) fail(std::make_exception_ptr(MalformedFlvStreamException("Failed to read FLV stream header")));
    if (got < FlvStreamHeader::SIZE)
        fail(std::make_exception_ptr(MalformedFlvStreamException("FLV stream is missing bytes")));
    if (!std::equal(FlvConstants::FLV_SIGNATURE_BYTES.begin(), FlvConstants::FLV_SIGNATURE_BYTES.end(), bytes.begin()))
        fail(std::make_exception_ptr(MalformedFlvStreamException("Stream is not an FLV stream")));
    FlvStreamVersion version = flvStreamVersionOf(bytes[3]);
    if (version != FlvStreamVersion::V1)
        fail(std::make_exception_ptr(UnsupportedFlvStreamException("FLV streams of version " + toString(version) +
                                                                   " are not supported")));
    if (!flvStreamTypeOf(bytes[4]))
        fail(std::make_exception_ptr(UnsupportedFlvStreamException("Unknown FLV stream type")));
    // These four bytes are the header size, big-endian. Only 9 is accepted, because the first tag
    // record is read directly after the 9 bytes.
    if (bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0 || bytes[8] != 9)
        fail(std::make_exception_ptr(
            UnsupportedFlvStreamException("Stream has an unsupported FLV stream header offset")));
    streamHeader_.emplace(bytes);
    return *streamHeader_;
}

std::shared_ptr<FlvTagHeader> FlvStreamReader::getNextTagHeader(std::shared_ptr<FlvTagHeader> reuse) {
    // An open body stream is drained first, so that the input stands at the next record. A caller
    // still holding that stream will find it at its end.
    if (tagBodyStream_) {
        auto body = std::move(tagBodyStream_);
        tagBodyStream_.reset();
        currentHeader_.reset();
        try {
            while (body->read(tagBodyDrainBuf_.data(), 0, static_cast<int32_t>(tagBodyDrainBuf_.size())) >= 0) {
            }
        } catch (const platform::IOException&) {
            fail(std::make_exception_ptr(
                MalformedFlvStreamException("Caught exception skipping FLV data", std::current_exception())));
        }
    }
    currentHeader_.reset();
    raiseStored();
    // Checked after raiseStored, so a header that failed to parse raises its own error again
    // instead of this one.
    if (!streamHeader_)
        throw platform::UnsupportedOperationException("Must call getStreamHeader before calling getNextTagHeader");
    if (eof_) return nullptr;

    if (skipBytes_ != -1) {
        // In headers-only mode the input holds no further body bytes, so nothing is skipped, but
        // the position still moves on as it would in the full file.
        if (!headersOnly_) {
            try {
                skipInput(skipBytes_);
            } catch (const platform::IOException&) {
                fail(std::make_exception_ptr(
                    MalformedFlvStreamException("Caught exception skipping FLV data", std::current_exception())));
            }
        }
        // A video tag at position 9 with body length 100 leaves the position at 25 after its
        // 16-byte head; adding the other 99 gives 124, where the next head starts.
        input_->pos += skipBytes_;
        skipBytes_ = -1;
    }

    // A reused head is overwritten in place, so the values of the earlier tag are lost to anyone
    // who still holds it.
    auto header = reuse ? std::move(reuse) : std::make_shared<FlvTagHeader>();
    header->setPos(input_->pos);
    uint8_t* buf = header->getBuf();
    int32_t got;
    int32_t size = FlvTagHeader::MIN_SIZE;
    // Cleared because a reused buffer would otherwise show the previous tag's flags when this tag
    // has no flags byte.
    buf[FlvTagHeader::FLAGS_OFFSET] = 0;
    try {
        got = readFully(buf, FlvTagHeader::MIN_SIZE);
        // An audio or video head carries the body's first byte, the flags;
        // a body of length 0 has none, and the next byte is the next record's.
        if (got == FlvTagHeader::MIN_SIZE && header->getTagType() != FlvTagType::META &&
            header->getTagBodyLength() > 0) {
            size = FlvTagHeader::MAX_SIZE;
            got += readFully(buf + FlvTagHeader::MIN_SIZE, 1);
        }
    } catch (const platform::IOException&) {
        fail(std::make_exception_ptr(
            MalformedFlvStreamException("Caught exception reading underlying stream", std::current_exception())));
    }
    if (got < size) {
        // Set before the type check below, which may throw: later calls then report the end.
        eof_ = true;
        if (got == 0) return nullptr;
        // Called only for its exception: if the cut head includes a type byte, a bad type is
        // reported rather than the missing bytes.
        if (got > FlvTagHeader::TYPE_OFFSET) header->getTagType();
        LOG4CXX_WARN(logger(), "FLV stream is missing bytes");
        return nullptr;
    }
    header->setSize(size);
    // The flags byte belongs to the body but is already read: length 100 leaves 99 for video and
    // 100 for meta. An empty body leaves 0, which differs from -1, the mark for no pending body.
    skipBytes_ = header->getTagBodyLength() - (size - FlvTagHeader::MIN_SIZE);
    currentHeader_ = header;
    return header;
}

std::shared_ptr<platform::InputStream> FlvStreamReader::getTagBodyStream() {
    if (headersOnly_)
        throw platform::UnsupportedOperationException("Cannot request tag body stream on headers-only stream");
    // Asking again before the next head returns the same stream, with whatever was already read
    // from it gone.
    if (tagBodyStream_) return tagBodyStream_;
    if (skipBytes_ == -1) throw FlvException("Expected body bytes to be available");
    if (!currentHeader_) throw platform::IllegalStateException("Expected current header to have been set");
    std::optional<uint8_t> first;
    if (currentHeader_->getSize() == FlvTagHeader::MAX_SIZE) first = currentHeader_->getBuf()[FlvTagHeader::FLAGS_OFFSET];
    tagBodyStream_ = std::make_shared<TagBodyInputStream>(input_, first, skipBytes_);
    // The body stream now accounts for these bytes; leaving the count set would make the next call
    // skip them a second time after draining.
    skipBytes_ = -1;
    return tagBodyStream_;
}

}  // namespace flv
