/*
 * Forwards stream calls to the inner stream, but builds the single-byte read from the array read
 * of the outermost object. The shared helper for this turns a one-byte array read into a value or
 * -1, retries on 0 and throws on other counts. Messages name a stream by its demangled type and
 * address.
 */
#include "io/BetterFilterInputStream.h"

#include "platform/Exception.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <typeinfo>

namespace io {

BetterFilterInputStream::BetterFilterInputStream(std::shared_ptr<platform::InputStream> in)
    : in_(std::move(in)) {
    if (!in_) throw platform::NullPointerException("in");
}

int32_t BetterFilterInputStream::read() {
    // Passing *this makes the call virtual, so a subclass's array read is used. The lambda puts
    // off building the text until a message needs it.
    return readOneByte(*this, [this] { return describe(*in_); });
}

int32_t BetterFilterInputStream::read(uint8_t* buf, int32_t off, int32_t len) {
    return in_->read(buf, off, len);
}

int64_t BetterFilterInputStream::skip(int64_t n) { return in_->skip(n); }

void BetterFilterInputStream::reset() { in_->reset(); }

bool BetterFilterInputStream::markSupported() { return in_->markSupported(); }

void BetterFilterInputStream::mark(int32_t readLimit) { in_->mark(readLimit); }

void BetterFilterInputStream::close() { in_->close(); }

int32_t BetterFilterInputStream::available() { return in_->available(); }

int32_t BetterFilterInputStream::readOneByte(platform::InputStream& stream,
                                             const std::function<std::string()>& sourceText) {
    uint8_t b = 0;
    for (;;) {
        int32_t rc = stream.read(&b, 0, 1);
        if (rc == -1) return -1;
        // b is unsigned, so the byte 0xFF comes back as 255 and cannot be taken for the end marker
        // -1.
        if (rc == 1) return b;
        if (rc == 0) {
            std::cerr << "WARNING: a stream broke the InputStream contract by returning 0 bytes "
                         "for a read of non-zero length. This is a fault of that stream; it is "
                         "handled here without harm. in="
                      << sourceText() << std::endl;
            continue;
        }
        throw platform::IllegalStateException("> 1 response received on a 1 byte read: in=" +
                                              sourceText());
    }
}

std::string BetterFilterInputStream::describe(const platform::InputStream& stream) {
    const char* mangled = typeid(stream).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string text = status == 0 && demangled ? demangled : mangled;
    // __cxa_demangle allocates with malloc, so the text is copied first and then freed here; free
    // accepts null.
    std::free(demangled);
    // Room for "0x", two hex digits per pointer byte and the terminator: 19 chars with 8-byte
    // pointers.
    char address[2 + 2 * sizeof(void*) + 1];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(&stream));
    return text + "@" + address;
}

}  // namespace io
