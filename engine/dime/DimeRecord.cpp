/*
 * Reads a record's header from the message's stream and leaves the payload there until it is asked
 * for. The record and its payload stream share that one stream, so nothing may read past the
 * record's own bytes. The payload stream counts down the data, then skips the padding, and isDone
 * tells DimeParser that the next header can be read.
 */
#include "dime/DimeRecord.h"

#include "platform/Exception.h"
#include "platform/InputStream.h"

#include <algorithm>

namespace dime {

const DimeRecord::TypeNameFormat DimeRecord::TypeNameFormat::UNCHANGED{0, "unchanged"};
const DimeRecord::TypeNameFormat DimeRecord::TypeNameFormat::MEDIA_TYPE{1, "media_type"};
const DimeRecord::TypeNameFormat DimeRecord::TypeNameFormat::URI{2, "uri"};
const DimeRecord::TypeNameFormat DimeRecord::TypeNameFormat::UNKNOWN{3, "unknown"};
const DimeRecord::TypeNameFormat DimeRecord::TypeNameFormat::NONE{4, "none"};

const DimeRecord::TypeNameFormat& DimeRecord::TypeNameFormat::valueOf(int32_t value) {
    switch (value) {
        case 0: return UNCHANGED;
        case 1: return MEDIA_TYPE;
        case 2: return URI;
        case 3: return UNKNOWN;
        case 4: return NONE;
        default: throw platform::IllegalArgumentException("unrecognized value: " + std::to_string(value));
    }
}

namespace {

// The outer remainder turns a full 4 into 0: length 5 gives 3, length 8 gives 0.
int32_t padding(int64_t length) { return static_cast<int32_t>((4 - length % 4) % 4); }

int32_t readByte(platform::InputStream& in) {
    const int32_t b = in.read();
    if (b < 0) throw platform::IOException("Unexpected end of stream");
    return b;
}

// Reads exactly n bytes (n below 2^16 + 4), "Unexpected end of stream" when
// the stream ends first.
std::vector<uint8_t> readFully(platform::InputStream& in, int32_t n) {
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    int32_t got = 0;
    // A read may deliver fewer bytes than asked for, so the loop goes on from where the last one
    // stopped. With n of 0 the stream is not touched.
    while (got < n) {
        const int32_t r = in.read(bytes.data(), got, n - got);
        if (r < 0) throw platform::IOException("Unexpected end of stream");
        got += r;
    }
    return bytes;
}

// A part of the header and its padding; the padding is dropped.
std::vector<uint8_t> readPadded(platform::InputStream& in, int32_t length) {
    std::vector<uint8_t> bytes = readFully(in, length + padding(length));
    bytes.resize(static_cast<size_t>(length));
    return bytes;
}

}  // namespace

int32_t DimeRecord::readUnsignedShort(platform::InputStream& in) {
    const int32_t hi = in.read();
    const int32_t lo = hi < 0 ? -1 : in.read();
    if (hi < 0 || lo < 0) throw platform::IOException("unexpected end of stream");
    // The bytes 0x01 and 0x02 give 258.
    return (hi << 8) | lo;
}

std::shared_ptr<DimeRecord> DimeRecord::extract(const std::shared_ptr<platform::InputStream>& in) {
    if (!in) throw platform::NullPointerException("in");
    const int32_t b0 = readByte(*in);
    // The upper five bits are the version and the lower three the flags: 0x0E is version 1 with
    // first_ and last_ set and continued_ clear.
    const int32_t version = b0 >> 3;
    if (version != 1) throw platform::IOException("Unparsable Version: " + std::to_string(version));
    const int32_t b1 = readByte(*in);
    const TypeNameFormat& tnf = TypeNameFormat::valueOf(b1 >> 4);
    if ((b1 & 0x0F) != 0) throw platform::IOException("Reserved header space must be all zero");

    const int32_t optionsLength = readUnsignedShort(*in);
    const int32_t idLength = readUnsignedShort(*in);
    const int32_t typeLength = readUnsignedShort(*in);
    const int32_t high = readUnsignedShort(*in);
    const int32_t low = readUnsignedShort(*in);
    // The halves are joined as unsigned so that the shift is defined for every value: high 1 and
    // low 2 give 65538. With the top bit set the result is negative, and the payload stream's
    // constructor refuses it.
    const int32_t dataLength = static_cast<int32_t>((static_cast<uint32_t>(high) << 16) | static_cast<uint32_t>(low));

    // The constructor is private, which make_shared cannot reach, hence the plain new. Options,
    // identifier and type must then be read in exactly this order, as they follow one another in
    // the stream.
    auto record = std::shared_ptr<DimeRecord>(new DimeRecord());
    (void)readPadded(*in, optionsLength);
    record->id_ = readPadded(*in, idLength);
    record->type_ = readPadded(*in, typeLength);
    // valueOf returns one of the static constants, so the pointer stays valid for the record's
    // life.
    record->tnf_ = &tnf;
    record->first_ = (b0 & 0x04) != 0;
    record->last_ = (b0 & 0x02) != 0;
    record->continued_ = (b0 & 0x01) != 0;
    record->payloadLength_ = dataLength;
    record->payload_ = in;
    return record;
}

std::shared_ptr<DimeRecord::SafeFiniteInputStream> DimeRecord::getPayload() {
    std::lock_guard<std::mutex> g(lock_);
    if (taken_) throw platform::IllegalStateException("produce or getPayload already called");
    // Set before the payload stream is built: if its constructor throws, the record counts as
    // taken but has no stream, and DimeParser::nextRecord refuses to go on.
    taken_ = true;
    std::shared_ptr<platform::InputStream> in = std::move(payload_);
    payload_.reset();
    fis_ = std::make_shared<SafeFiniteInputStream>(std::move(in), payloadLength_);
    return fis_;
}

bool DimeRecord::isPayloadTaken() {
    std::lock_guard<std::mutex> g(lock_);
    return taken_;
}

std::shared_ptr<DimeRecord::SafeFiniteInputStream> DimeRecord::getPayloadStream() {
    std::lock_guard<std::mutex> g(lock_);
    return fis_;
}

std::string DimeRecord::toString() const {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    return "DimeRecord(id='" + getId() + "', tnf='" + tnf_->toString() + "', type='" + getType() +
           "', length=" + std::to_string(payloadLength_) + ", first=" + flag(first_) + ", last=" + flag(last_) +
           ", continued=" + flag(continued_) + ")";
}

DimeRecord::SafeFiniteInputStream::SafeFiniteInputStream(std::shared_ptr<platform::InputStream> in,
                                                         int64_t dataLength)
    : io::FiniteInputStream(std::move(in), dataLength), pad_(padding(dataLength)) {}

int32_t DimeRecord::SafeFiniteInputStream::read(uint8_t* b, int32_t off, int32_t len) {
    const int32_t n = io::FiniteInputStream::read(b, off, len);
    // The read that uses up the data also skips the padding, so the reader need not ask once more
    // to see the end. A message cut short inside the padding therefore fails here.
    checkDone();
    return n;
}

int64_t DimeRecord::SafeFiniteInputStream::skip(int64_t n) {
    const int64_t skipped = io::FiniteInputStream::skip(n);
    checkDone();
    return skipped;
}

void DimeRecord::SafeFiniteInputStream::skipUnderlying(int64_t n) {
    int64_t skipped = 0;
    uint8_t scratch[1024];
    // A skip that returns 0 need not mean the end of the stream, so a read follows to tell the two
    // apart. Both are limited to what is still missing, which keeps the next header unread.
    while (skipped < n) {
        const int64_t s = in_->skip(n - skipped);
        if (s > 0) {
            skipped += s;
            continue;
        }
        const int32_t r = in_->read(scratch, 0, static_cast<int32_t>(std::min<int64_t>(sizeof scratch, n - skipped)));
        if (r < 0)
            throw platform::EOFException("Expected " + std::to_string(n) + ", got " + std::to_string(skipped));
        skipped += r;
    }
}

void DimeRecord::SafeFiniteInputStream::checkDone() {
    std::lock_guard<std::mutex> g(lock_);
    // Does nothing while data is left, or when the padding is already gone, so it can be called
    // after each read.
    if (totalLeft_ > 0 || pad_ == 0) return;
    const int64_t pad = pad_;
    skipUnderlying(pad);
    // Cleared only after the skip succeeded; after a failed one isDone stays false.
    pad_ = 0;
}

bool DimeRecord::SafeFiniteInputStream::isDone() {
    std::lock_guard<std::mutex> g(lock_);
    // True once neither data nor padding is left.
    return totalLeft_ == 0 && pad_ == 0;
}

void DimeRecord::SafeFiniteInputStream::close() {
    {
        // The lock ends with this block because checkDone takes the same mutex, which is not
        // recursive.
        std::lock_guard<std::mutex> g(lock_);
        const int64_t left = totalLeft_;
        int64_t got = 0;
        uint8_t scratch[4096];
        try {
            for (;;) {
                // The base class's read is named explicitly: the override would call checkDone and
                // lock the mutex a second time.
                const int32_t r = io::FiniteInputStream::read(scratch, 0, static_cast<int32_t>(sizeof scratch));
                if (r < 0) break;
                got += r;
            }
        } catch (const platform::EOFException&) {
            // The counts cover only this call: with 10 bytes left and 4 delivered, the text is
            // "Expected 10, got 4".
            throw platform::EOFException("Expected " + std::to_string(left) + ", got " + std::to_string(got));
        }
    }
    checkDone();
}

}  // namespace dime
