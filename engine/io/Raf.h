#pragma once
// A random-access file whose every read and write names its own position:
// there is no shared file pointer, so several threads can use one file.
//
// Behaviour is added by stacking decorators (FilterRaf) on a file over real
// storage (FileRaf) or on a storage-less file (BlackHoleRaf, ExceptionRaf).
// All members of such a chain serialise on one io lock, a re-entrant
// platform::Monitor owned by the bottom member; getIoLock returns the same
// object for every member of a chain. Chains are shared by std::shared_ptr.
//
// Positions and lengths of the file are signed 64-bit; the offset and length
// into a caller's array are signed 32-bit. Every operation may fail with
// platform::IOException.
//
// Interfaces that extend Raf (ChainableRaf, CommittableRaf) and the bases of
// implementations (AbstractRaf) derive from it virtually, so that a decorator
// implementing several of them is still one Raf.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace platform {
class Monitor;
}

namespace io {

class Raf {
public:
    virtual ~Raf() = default;

    // From now on the file is read-only: getMode returns "r", writes and
    // setLength fail.
    virtual void setReadOnly() = 0;
    // Truncates or extends the file to exactly newLength bytes.
    virtual void setLength(int64_t newLength) = 0;
    // Writes all len bytes of b[off...] at pos. A write past the end extends
    // the file (the gap's content is not defined); len 0 writes nothing.
    virtual void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) = 0;
    // Reads exactly len bytes or fails (platform::EOFException when the file
    // ends first). Some decorators refuse it with platform::IOException.
    virtual void seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) = 0;
    // Reads at most len bytes at pos: the count stored (0 when len is 0), or
    // -1 when pos is at or beyond the end. Some decorators block until the
    // bytes exist.
    virtual int32_t seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) = 0;
    // seekAndRead of bytes that the caller knows to be committed: they are
    // on the storage (or held by a member) and no writer changes them any
    // more. Members that know where such bytes are may read them without
    // holding the chain's io lock, so that readers of one file run side by
    // side instead of taking turns. The default is seekAndRead itself.
    virtual int32_t seekAndReadCommitted(int64_t pos, uint8_t* b, int32_t off, int32_t len);
    // A file's descriptor and a hold that keeps it open.
    struct HeldDescriptor {
        int fd = -1;
        std::shared_ptr<const void> hold;
    };
    // Where the committed bytes [pos, pos + len) are on disk: the descriptor
    // of the file that holds them at the same positions, kept open by the
    // hold whatever close, reopen or rename does meanwhile. For readers that
    // hand the bytes to the kernel (sendfile to a socket) instead of reading
    // them. No hold when a member cannot tell, or when the bytes are not all
    // committed and on disk yet: the caller reads them then. Members that
    // change or move bytes on their way never pass the question on. The
    // default: no hold.
    virtual HeldDescriptor committedFile(int64_t pos, int64_t len);
    // Moves the file; afterwards getFile returns dest and the file stays usable.
    virtual void renameTo(const std::filesystem::path& dest) = 0;
    // The length as this member of the chain sees it.
    virtual int64_t length() = 0;
    // True once close has run on the member that owns the storage.
    virtual bool isClosed() = 0;
    // "r" or "rw".
    virtual std::string getMode() = 0;
    // The chain's io lock; the same object for every member of one chain.
    virtual std::shared_ptr<platform::Monitor> getIoLock() = 0;
    // The file on disk; none for storage-less files.
    virtual std::optional<std::filesystem::path> getFile() = 0;
    // Marks the file to be deleted when it is closed.
    virtual void deleteOnClose() = 0;
    // Completes held work, releases the storage and, when marked, deletes the file.
    virtual void close() = 0;
    virtual std::string toString() const = 0;

    // Span forms of the positional operations, carried out through the array
    // forms above (so every implementation, ExceptionRaf's stored error
    // included, behaves the same through them). Not virtual: implementations
    // override only the array forms, whose declarations hide these, so call
    // them through a Raf reference. A span longer than INT32_MAX bytes fails
    // with platform::IllegalArgumentException.
    int32_t seekAndRead(int64_t pos, std::span<uint8_t> buffer);
    void seekAndReadFully(int64_t pos, std::span<uint8_t> buffer);
    // Returns the number of bytes written: the whole span.
    int32_t seekAndWrite(int64_t pos, std::span<const uint8_t> buffer);
    // Scatter/gather forms over buffers[start, start + count). A read fills
    // the buffers in order and stops at the first short read; it returns the
    // total stored, or -1 when the first read finds the end of the file.
    int64_t seekAndRead(int64_t pos, std::span<const std::span<uint8_t>> buffers, int32_t start,
                        int32_t count);
    void seekAndReadFully(int64_t pos, std::span<const std::span<uint8_t>> buffers, int32_t start,
                          int32_t count);
    int64_t seekAndWrite(int64_t pos, std::span<const std::span<const uint8_t>> buffers, int32_t start,
                         int32_t count);
};

}  // namespace io
