/*
 * Decodes big-endian primitives, length-prefixed text and whole records from an inner stream. The
 * typed readers collect their bytes through readFully or a single read, so they all pass through
 * read, which hands out held-back bytes before touching the inner stream. A caller sets the class
 * name first; readObject then peeks at two bytes, has the registry build an empty object and lets
 * that object fill itself from this same stream. The registry is shared by the whole process and
 * guarded by its own mutex, while the stream object itself takes no lock.
 */
#include "io/CustomInputStream.h"

#include "platform/Utf16.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

namespace io {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, QuasiExternalizableRegistry::Factory, std::less<>> factories;
};

// Function-local so that registrations from other files' static objects
// never run before the table exists.
Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

// The first registration of a name wins, because emplace leaves an existing entry alone. Registrar
// ignores the result, so a duplicate at load time passes silently.
bool QuasiExternalizableRegistry::registerType(const std::string& className, Factory factory) {
    if (!factory) return false;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.factories.emplace(className, std::move(factory)).second;
}

bool QuasiExternalizableRegistry::isRegistered(const std::string& className) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.factories.find(className) != r.factories.end();
}

std::shared_ptr<QuasiExternalizable> QuasiExternalizableRegistry::create(const std::string& className) {
    // The factory is copied out and called after the lock is released. The mutex is not recursive,
    // so a factory that used the registry itself would otherwise lock it twice.
    Factory factory;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.factories.find(className);
        if (it == r.factories.end()) throw platform::IOException("Unknown record type: " + className);
        factory = it->second;
    }
    std::shared_ptr<QuasiExternalizable> obj;
    try {
        obj = factory();
    } catch (...) {
        // Does not return, so the null check below is reached only when the factory finished
        // normally.
        CustomInputStream::wrapAndThrow(std::current_exception());
    }
    if (!obj) throw platform::IOException("Record type " + className + " created no object");
    return obj;
}

CustomInputStream::CustomInputStream(std::shared_ptr<platform::InputStream> in) : in_(std::move(in)) {
    if (!in_) throw platform::NullPointerException("in");
}

int32_t CustomInputStream::read(uint8_t* buf, int32_t off, int32_t len) {
    if (off < 0 || len < 0) throw platform::IndexOutOfBoundsException();
    if (len == 0) return 0;
    // Held bytes are served alone, without topping up from the inner stream: with two held and len
    // 10 the result is 2. Callers must accept short reads or use readFully.
    if (!pushback_.empty()) {
        const size_t n = std::min(pushback_.size(), static_cast<size_t>(len));
        std::memcpy(buf + off, pushback_.data(), n);
        pushback_.erase(pushback_.begin(), pushback_.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<int32_t>(n);
    }
    return in_->read(buf, off, len);
}

int64_t CustomInputStream::skip(int64_t n) {
    if (n <= 0) return 0;
    if (!pushback_.empty()) {
        // As in read, one call skips either held bytes or inner bytes, not both; skipBytes loops
        // to cover the rest.
        const size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(pushback_.size())));
        pushback_.erase(pushback_.begin(), pushback_.begin() + static_cast<std::ptrdiff_t>(k));
        return static_cast<int64_t>(k);
    }
    return in_->skip(n);
}

int32_t CustomInputStream::available() {
    // Summed in 64 bits, because an inner value near the int32 maximum plus the held bytes would
    // overflow; the result is then capped.
    const int64_t total = static_cast<int64_t>(pushback_.size()) + std::max(0, in_->available());
    return static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));
}

bool CustomInputStream::markSupported() { return in_->markSupported(); }

void CustomInputStream::mark(int32_t readLimit) { in_->mark(readLimit); }

void CustomInputStream::reset() { in_->reset(); }

void CustomInputStream::close() {
    pushback_.clear();
    in_->close();
}

void CustomInputStream::peekTwo(int32_t& b1, int32_t& b2) {
    // The mark path is taken only with nothing held. Once bytes are held they come before the
    // inner stream's position, so the peek has to start with them.
    if (pushback_.empty() && in_->markSupported()) {
        in_->mark(2);
        b1 = in_->read();
        b2 = b1 < 0 ? -1 : in_->read();
        in_->reset();
        return;
    }
    // Tops up to two bytes, so a repeated peek reads nothing more. If the stream ends after one
    // byte, that byte stays held and can still be read.
    while (pushback_.size() < 2) {
        const int32_t b = in_->read();
        if (b < 0) break;
        pushback_.push_back(static_cast<uint8_t>(b));
    }
    b1 = !pushback_.empty() ? pushback_[0] : -1;
    b2 = pushback_.size() > 1 ? pushback_[1] : -1;
}

std::shared_ptr<QuasiExternalizable> CustomInputStream::readObject() {
    int32_t b1 = -1;
    int32_t b2 = -1;
    peekTwo(b1, b2);
    if (b1 < 0 || b2 < 0) throw platform::EOFException();
    // Both values are 0 to 255 here, so this rebuilds the big-endian pair: 0xAC * 256 + 0xED = 172
    // * 256 + 237 = 44269 = 0xACED. The check comes before the class name is looked at, so such
    // data is refused whatever name is set.
    if (b1 * 256 + b2 == STREAM_MAGIC) throw platform::IOException(MESSAGE_GENERIC_FORMAT);
    if (className_.empty())
        throw platform::IllegalStateException(
            "Clients must call setClassName() with a non null value prior to calling readObject()");
    std::shared_ptr<QuasiExternalizable> obj = QuasiExternalizableRegistry::create(className_);
    // The record gets this stream rather than the inner one; otherwise it would miss the two bytes
    // peekTwo may be holding.
    obj->readExternal(*this);
    return obj;
}

void CustomInputStream::wrapAndThrow(std::exception_ptr error) {
    std::string message;
    try {
        // An exception_ptr cannot be inspected directly, so it is rethrown to get at the message.
        // Anything not derived from std::exception has no message to take and gets a fixed one.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unknown failure";
    }
    throw platform::IOException(message, error);
}

void CustomInputStream::readFully(uint8_t* buf, int32_t off, int32_t len) {
    if (off < 0 || len < 0) throw platform::IndexOutOfBoundsException();
    int32_t done = 0;
    // Loops because read may stop short: an int that begins with two held bytes needs at least two
    // rounds. Bytes read before an early end stay consumed.
    while (done < len) {
        const int32_t n = read(buf, off + done, len - done);
        if (n < 0) throw platform::EOFException();
        done += n;
    }
}

int32_t CustomInputStream::skipBytes(int32_t n) {
    int32_t total = 0;
    // Stops at the first call that makes no progress, so the result may be less than n; a negative
    // n gives 0.
    while (total < n) {
        const int64_t k = skip(n - total);
        if (k <= 0) break;
        total += static_cast<int32_t>(k);
    }
    return total;
}

uint8_t CustomInputStream::readByteOrEof() {
    const int32_t b = read();
    if (b < 0) throw platform::EOFException();
    return static_cast<uint8_t>(b);
}

bool CustomInputStream::readBoolean() { return readByteOrEof() != 0; }

int8_t CustomInputStream::readByte() { return static_cast<int8_t>(readByteOrEof()); }

int32_t CustomInputStream::readUnsignedByte() { return readByteOrEof(); }

// The narrowing restores the sign: bytes FF FE read as 65534 and become -2.
int16_t CustomInputStream::readShort() { return static_cast<int16_t>(readUnsignedShort()); }

int32_t CustomInputStream::readUnsignedShort() {
    uint8_t bytes[2];
    readFully(bytes, 0, 2);
    return (bytes[0] << 8) | bytes[1];
}

char16_t CustomInputStream::readChar() { return static_cast<char16_t>(readUnsignedShort()); }

int32_t CustomInputStream::readInt() {
    uint8_t bytes[4];
    readFully(bytes, 0, 4);
    // Assembled unsigned so that the top byte lands in the sign bit without signed arithmetic; FF
    // FF FF FE becomes -2.
    const uint32_t u = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                       (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
    return static_cast<int32_t>(u);
}

int64_t CustomInputStream::readLong() {
    uint8_t bytes[8];
    readFully(bytes, 0, 8);
    uint64_t u = 0;
    for (uint8_t b : bytes) u = (u << 8) | b;
    return static_cast<int64_t>(u);
}

// Reinterprets the bits rather than converting the number: 3F 80 00 00 gives 1.0.
float CustomInputStream::readFloat() { return std::bit_cast<float>(readInt()); }

double CustomInputStream::readDouble() { return std::bit_cast<double>(readLong()); }

std::string CustomInputStream::readUTF() {
    // The prefix counts encoded bytes, not characters, so a text holds at most 65535 of them.
    const int32_t length = readUnsignedShort();
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    readFully(bytes);
    std::u16string units;
    units.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t c = bytes[i];
        // The high four bits of the lead byte select the form: 0 to 7 one byte, 12 and 13 two, 14
        // three. Values 8 to 11 (stray continuation bytes) and 15 (four-byte UTF-8) are rejected.
        switch (c >> 4) {
            case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7:
                units.push_back(c);
                i += 1;
                break;
            case 12: case 13: {
                if (i + 2 > bytes.size())
                    throw platform::IOException("malformed input: partial character at end");
                const uint8_t c2 = bytes[i + 1];
                if ((c2 & 0xC0) != 0x80)
                    throw platform::IOException("malformed input around byte " + std::to_string(i + 1));
                // Five bits from the lead and six from the continuation: C3 A9 gives 0xE9. The
                // pair C0 80 gives the zero character.
                units.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (c2 & 0x3F)));
                i += 2;
                break;
            }
            case 14: {
                if (i + 3 > bytes.size())
                    throw platform::IOException("malformed input: partial character at end");
                const uint8_t c2 = bytes[i + 1];
                const uint8_t c3 = bytes[i + 2];
                if ((c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80)
                    throw platform::IOException("malformed input around byte " + std::to_string(i + 2));
                // Four, six and six bits: E2 82 AC gives 0x20AC. A surrogate half also arrives in
                // this form, as one unit of its own.
                units.push_back(static_cast<char16_t>(((c & 0x0F) << 12) | ((c2 & 0x3F) << 6) | (c3 & 0x3F)));
                i += 3;
                break;
            }
            default:
                throw platform::IOException("malformed input around byte " + std::to_string(i));
        }
    }
    // Converted only once all units are gathered, so that the two halves of a surrogate pair,
    // decoded separately above, can be joined into one character.
    return platform::Utf16::toUtf8(units);
}

}  // namespace io
