#pragma once
// The record input stream: a data input (big-endian readers matching
// CustomOutputStream) that also reads QuasiExternalizable records.
//
// Stored bytes never choose what code runs. readObject creates the record
// type the caller named with setClassName, and only through
// QuasiExternalizableRegistry, a fixed table from type name to factory that
// our record types fill themselves. Data in the managed platform's generic
// object-serialization format (starting with the bytes AC ED) is refused:
// reading it would let a stored file pick arbitrary classes to build.

#include "io/QuasiExternalizable.h"
#include "platform/Exception.h"
#include "platform/InputStream.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace io {

// The record types readObject may create, by name. A record type registers
// itself once, at load time, from its own source file:
//
//   static const io::QuasiExternalizableRegistry::Registrar<HttpHeadersImpl>
//       registrar("com.ravazivadazizod.net.HttpHeadersImpl");
//
// The table only grows; every operation is thread-safe.
class QuasiExternalizableRegistry {
public:
    using Factory = std::function<std::shared_ptr<QuasiExternalizable>()>;

    // Adds a type; false (and the table unchanged) when the name is taken
    // already or the factory is empty.
    static bool registerType(const std::string& className, Factory factory);
    static bool isRegistered(const std::string& className);
    // A new, empty object of the named type. An unknown name is
    // platform::IOException("Unknown record type: " + name); a factory that
    // fails or creates nothing is platform::IOException with that failure's
    // message and the failure as its cause.
    static std::shared_ptr<QuasiExternalizable> create(const std::string& className);

    // Registers T (creatable without arguments) under a name at construction.
    template <typename T>
    struct Registrar {
        explicit Registrar(const std::string& className) {
            registerType(className, [] { return std::make_shared<T>(); });
        }
    };
};

class CustomInputStream : public platform::InputStream {
public:
    // The first two bytes of the generic object-serialization format.
    static constexpr int32_t STREAM_MAGIC = 0xACED;

    // readObject looks at the next two bytes before it decides anything. It
    // uses the inner stream's mark and reset when it has them, which leaves
    // the inner stream untouched; otherwise this stream keeps the two bytes
    // and hands them out first. platform::NullPointerException when in is
    // missing.
    explicit CustomInputStream(std::shared_ptr<platform::InputStream> in);

    using platform::InputStream::read;
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override;
    int64_t skip(int64_t n) override;
    int32_t available() override;
    bool markSupported() override;
    void mark(int32_t readLimit) override;
    void reset() override;
    // Closes the inner stream.
    void close() override;

    // The registered record type readObject creates; empty means none.
    void setClassName(std::string className) { className_ = std::move(className); }
    const std::string& getClassName() const { return className_; }

    // Reads one record:
    // - fewer than two bytes left: platform::EOFException;
    // - the generic serialization magic: platform::IOException, nothing consumed;
    // - no class name: platform::IllegalStateException;
    // - a type that is not registered or cannot be created: platform::IOException
    //   (see QuasiExternalizableRegistry::create);
    // - otherwise a new object filled by its readExternal, whose failures pass on.
    std::shared_ptr<QuasiExternalizable> readObject();
    // readObject, refusing a record of another type than T with platform::IOException.
    template <typename T>
    std::shared_ptr<T> readObjectAs() {
        auto typed = std::dynamic_pointer_cast<T>(readObject());
        if (!typed)
            throw platform::IOException("Record type " + className_ + " is not of the type expected");
        return typed;
    }

    // Raises a platform::IOException with the message of error and error as its cause.
    [[noreturn]] static void wrapAndThrow(std::exception_ptr error);

    // Big-endian readers; platform::EOFException when the stream ends first.
    void readFully(uint8_t* buf, int32_t off, int32_t len);
    void readFully(std::vector<uint8_t>& buf) {
        readFully(buf.data(), 0, static_cast<int32_t>(buf.size()));
    }
    // Skips up to n bytes, returning how many.
    int32_t skipBytes(int32_t n);
    bool readBoolean();
    int8_t readByte();
    int32_t readUnsignedByte();
    int16_t readShort();
    int32_t readUnsignedShort();
    char16_t readChar();
    int32_t readInt();
    int64_t readLong();
    float readFloat();
    double readDouble();
    // A text written by CustomOutputStream::writeUTF, as UTF-8; a lone
    // surrogate becomes U+FFFD. Malformed modified UTF-8: platform::IOException.
    std::string readUTF();

private:
    static constexpr const char* MESSAGE_GENERIC_FORMAT =
        "Records in the generic object-serialization format are not accepted";

    // The next two bytes without consuming them; -1 for a missing byte.
    void peekTwo(int32_t& b1, int32_t& b2);
    uint8_t readByteOrEof();

    std::shared_ptr<platform::InputStream> in_;
    std::string className_;
    // Bytes taken from an inner stream without mark support, still to be
    // handed out; at most two.
    std::vector<uint8_t> pushback_;
};

}  // namespace io
