#pragma once
// The record output stream: a data output over an inner byte stream, with the
// usual big-endian writers, that also writes QuasiExternalizable records.
// It adds nothing of its own to the bytes: a record is exactly what its
// writeExternal writes.

#include "io/QuasiExternalizable.h"
#include "platform/OutputStream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace io {

class CustomOutputStream : public platform::OutputStream {
public:
    // platform::NullPointerException when out is missing.
    explicit CustomOutputStream(std::shared_ptr<platform::OutputStream> out);

    using platform::OutputStream::write;
    void write(const uint8_t* buf, int32_t off, int32_t len) override;
    void write(int32_t b) override;
    // Both pass to the inner stream.
    void flush() override;
    void close() override;

    // Calls the record's writeExternal with this stream. An absent record is
    // refused with platform::IOException("obj must be an instance of
    // QuasiExternalizable.") before anything is written.
    void writeObject(const QuasiExternalizable* obj);
    void writeObject(const QuasiExternalizable& obj) { writeObject(&obj); }

    // Big-endian writers with the byte layout of the managed platform's data
    // streams, so records stay readable by both.
    void writeBoolean(bool v);
    void writeByte(int32_t v);
    void writeShort(int32_t v);
    void writeChar(int32_t v);
    void writeInt(int32_t v);
    void writeLong(int64_t v);
    // NaNs are written in their one canonical form.
    void writeFloat(float v);
    void writeDouble(double v);

    // The text (UTF-8) as UTF-16 units: writeBytes writes the low byte of each
    // unit (exact for US-ASCII and ISO-8859-1 text), writeChars each unit
    // big-endian. Malformed UTF-8 is written as U+FFFD.
    void writeBytes(std::string_view text);
    void writeChars(std::string_view text);
    // A two-byte length and the text in modified UTF-8 (U+0000 as two bytes,
    // characters above U+FFFF as two three-byte surrogates). More than 65535
    // encoded bytes: platform::IOException, nothing written.
    void writeUTF(std::string_view text);

    // Bytes written through this stream so far.
    int64_t size() const { return written_; }

private:
    void writeRaw(const uint8_t* buf, size_t len);

    std::shared_ptr<platform::OutputStream> out_;
    int64_t written_ = 0;
};

}  // namespace io
