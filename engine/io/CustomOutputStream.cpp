/*
 * Encodes primitives, texts and records as big-endian bytes for an inner stream. The fixed-width
 * and text writers build their bytes in memory and send them through writeRaw, which uses the
 * array write; single bytes use the other write, and both keep the running byte count. Text
 * arrives as UTF-8 and is first turned into UTF-16 units, from which each text writer derives its
 * own layout. Records write their own fields by calling back into this stream.
 */
#include "io/CustomOutputStream.h"

#include "platform/Exception.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace io {

namespace {

constexpr char16_t REPLACEMENT = 0xFFFD;

// Calls sink with each UTF-16 unit of a UTF-8 text. Malformed input (a bad
// lead byte, a missing continuation, an overlong form, an encoded surrogate,
// a value above U+10FFFF) yields U+FFFD per offending byte.
template <typename Sink>
void forEachUtf16Unit(std::string_view text, Sink sink) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto b0 = static_cast<uint8_t>(text[i]);
        uint32_t cp = 0;
        // Stays 0 for a byte that cannot start a sequence, 80 to C1 and F5 to FF. C0 and C1 could
        // begin only overlong forms.
        size_t len = 0;
        if (b0 < 0x80) {
            cp = b0;
            len = 1;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            cp = b0 & 0x1F;
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            cp = b0 & 0x0F;
            len = 3;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            cp = b0 & 0x07;
            len = 4;
        }
        // The length test comes first, so the loop below cannot read past the end of a cut-off
        // sequence.
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            const auto bk = static_cast<uint8_t>(text[i + k]);
            if ((bk & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (bk & 0x3F);
        }
        // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, which is below 0x800 and
        // so overlong.
        if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                   (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (!ok) {
            sink(REPLACEMENT);
            // Advances one byte, not the whole sequence, so an encoded surrogate such as ED A0 80
            // yields three replacements.
            ++i;
            continue;
        }
        i += len;
        if (cp >= 0x10000) {
            // Splits the value into a surrogate pair of ten bits each: U+1F600 leaves 0xF600,
            // giving D83D and DE00.
            cp -= 0x10000;
            sink(static_cast<char16_t>(0xD800 + (cp >> 10)));
            sink(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            sink(static_cast<char16_t>(cp));
        }
    }
}

}  // namespace

CustomOutputStream::CustomOutputStream(std::shared_ptr<platform::OutputStream> out)
    : out_(std::move(out)) {
    if (!out_) throw platform::NullPointerException("out");
}

void CustomOutputStream::write(const uint8_t* buf, int32_t off, int32_t len) {
    out_->write(buf, off, len);
    // Counted after the inner write returns, so a write that throws adds nothing.
    if (len > 0) written_ += len;
}

void CustomOutputStream::write(int32_t b) {
    out_->write(b);
    ++written_;
}

void CustomOutputStream::flush() { out_->flush(); }

void CustomOutputStream::close() { out_->close(); }

void CustomOutputStream::writeRaw(const uint8_t* buf, size_t len) {
    // Texts may exceed what one array write can carry.
    constexpr size_t CHUNK = std::numeric_limits<int32_t>::max();
    for (size_t done = 0; done < len; done += CHUNK)
        write(buf + done, 0, static_cast<int32_t>(std::min(CHUNK, len - done)));
}

void CustomOutputStream::writeObject(const QuasiExternalizable* obj) {
    if (obj == nullptr) throw platform::IOException("obj must be an instance of QuasiExternalizable.");
    // No type name is written here; the reader has to be told the type through setClassName.
    obj->writeExternal(*this);
}

void CustomOutputStream::writeBoolean(bool v) { write(v ? 1 : 0); }

void CustomOutputStream::writeByte(int32_t v) { write(v); }

void CustomOutputStream::writeShort(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    // Only the low 16 bits are kept, so -2 and 65534 both write FF FE.
    const uint8_t bytes[2] = {static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
    writeRaw(bytes, 2);
}

void CustomOutputStream::writeChar(int32_t v) { writeShort(v); }

void CustomOutputStream::writeInt(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    const uint8_t bytes[4] = {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
                              static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u)};
    writeRaw(bytes, 4);
}

void CustomOutputStream::writeLong(int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
    writeRaw(bytes, 8);
}

void CustomOutputStream::writeFloat(float v) {
    // Every NaN is written as one fixed pattern, so NaNs with different payload bits produce the
    // same bytes. Other values, including -0.0, keep their exact bits.
    writeInt(std::isnan(v) ? 0x7fc00000 : std::bit_cast<int32_t>(v));
}

void CustomOutputStream::writeDouble(double v) {
    writeLong(std::isnan(v) ? 0x7ff8000000000000LL : std::bit_cast<int64_t>(v));
}

void CustomOutputStream::writeBytes(std::string_view text) {
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size());
    // Keeps just the low byte of each unit, so characters above U+00FF are not recoverable: U+20AC
    // writes AC.
    forEachUtf16Unit(text, [&](char16_t unit) { bytes.push_back(static_cast<uint8_t>(unit)); });
    writeRaw(bytes.data(), bytes.size());
}

void CustomOutputStream::writeChars(std::string_view text) {
    std::vector<uint8_t> bytes;
    bytes.reserve(2 * text.size());
    forEachUtf16Unit(text, [&](char16_t unit) {
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
        bytes.push_back(static_cast<uint8_t>(unit));
    });
    writeRaw(bytes.data(), bytes.size());
}

void CustomOutputStream::writeUTF(std::string_view text) {
    // Two places are held for the length, which is known only after encoding.
    std::vector<uint8_t> bytes{0, 0};
    bytes.reserve(text.size() + 2);
    forEachUtf16Unit(text, [&](char16_t unit) {
        // Zero is left out here and takes the two-byte form C0 80, so the encoded text contains no
        // zero byte.
        if (unit >= 0x0001 && unit <= 0x007F) {
            bytes.push_back(static_cast<uint8_t>(unit));
        } else if (unit <= 0x07FF) {
            bytes.push_back(static_cast<uint8_t>(0xC0 | (unit >> 6)));
            bytes.push_back(static_cast<uint8_t>(0x80 | (unit & 0x3F)));
        } else {
            // Surrogate halves also land here, one at a time, so a character above U+FFFF takes
            // six bytes instead of UTF-8's four.
            bytes.push_back(static_cast<uint8_t>(0xE0 | (unit >> 12)));
            bytes.push_back(static_cast<uint8_t>(0x80 | ((unit >> 6) & 0x3F)));
            bytes.push_back(static_cast<uint8_t>(0x80 | (unit & 0x3F)));
        }
    });
    const size_t encoded = bytes.size() - 2;
    // The length must fit the two-byte prefix: 21845 three-byte characters make exactly 65535 and
    // pass, one more fails. Testing before writeRaw means a refused text leaves nothing in the
    // stream.
    if (encoded > 65535)
        throw platform::IOException("encoded string too long: " + std::to_string(encoded) + " bytes");
    bytes[0] = static_cast<uint8_t>(encoded >> 8);
    bytes[1] = static_cast<uint8_t>(encoded);
    writeRaw(bytes.data(), bytes.size());
}

}  // namespace io
