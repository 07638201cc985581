#pragma once
// The Raf over a real file on disk: the bottom member of every chain that
// stores bytes, and its own io lock.
//
// Opens the file at once or on first use, switches to read-only by reopening,
// renames robustly and deletes the file on close when asked. A rename
// survives a crash: the bytes are synced before the new name is made and the
// directories after it. An existing destination is replaced by the rename
// itself, never deleted first; when the platform's rename fails (another file
// system), the bytes are copied to a temporary file beside the destination,
// synced, and that file is renamed over the destination. Reads and writes
// are positional (pread/pwrite), so the lock only serialises, it does not
// protect a file pointer; reads of committed bytes (seekAndReadCommitted)
// take no io lock at all. Such a reader holds the descriptor it reads from,
// so a close, reopen or rename meanwhile never pulls it from under the read:
// the descriptor closes with its last reader.
//
// Once the handle has been closed, the data operations fail with
// platform::IOException "Stream Closed"; a lazily opened file closed before
// its first use is never opened (nor created) afterwards.

#include "io/AbstractRaf.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include <sys/types.h>

namespace io {

class FileRaf : public AbstractRaf {
public:
    // mode is "r" (the file must exist) or "rw" (a missing file is created);
    // platform::IllegalArgumentException otherwise. Unless lazilyOpen is set
    // the file is opened here and an opening failure fails the construction.
    FileRaf(std::filesystem::path f, std::string mode, bool lazilyOpen = false);
    // Closes the file as close does (delete-on-close included) when it is
    // still open; errors are ignored.
    ~FileRaf() override;
    FileRaf(const FileRaf&) = delete;
    FileRaf& operator=(const FileRaf&) = delete;

    // platform::IOException "File closed." after close. Reopens an open
    // handle read-only; a never opened lazy file will open read-only.
    void setReadOnly() override;
    // platform::IOException "Raf is readOnly" unless the mode is "rw".
    void setLength(int64_t newLength) override;
    void seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) override;
    // platform::EOFException (no message) when the file ends first.
    void seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    int32_t seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    // seekAndRead without the io lock while the file is open; before a lazy
    // file's first use and after close, seekAndRead itself.
    int32_t seekAndReadCommitted(int64_t pos, uint8_t* b, int32_t off, int32_t len) override;
    // Moves the file, holding the lock throughout; afterwards the file is open
    // on whichever path getFile names, also after a failure.
    void renameTo(const std::filesystem::path& dest) override;
    int64_t length() override;
    bool isClosed() override;
    std::string getMode() override;
    std::shared_ptr<platform::Monitor> getIoLock() override;
    // Takes no io lock.
    std::optional<std::filesystem::path> getFile() override;
    // platform::IllegalStateException "File already closed" after close.
    void deleteOnClose() override;
    // The open descriptor, held as a read of committed bytes holds it; takes
    // no io lock. No hold before a lazy file's first use and after close.
    HeldDescriptor committedFile(int64_t pos, int64_t len) override;
    // Closes the handle and, when marked, deletes the file (platform::
    // IOException "Unable to delete file on close" when it stays). Closing
    // again is harmless.
    void close() override;
    // "FileRaf[file=<absolute path>,mode=rw,deleteOnClose=false]"; takes no
    // io lock.
    std::string toString() const override;

protected:
    // The platform's rename; false when it failed (the byte copy then takes
    // over). A seam for tests that cannot cross file systems.
    virtual bool renameFile(const std::filesystem::path& from, const std::filesystem::path& to);
    // One positional read of the descriptor: the count read, 0 at the end of
    // the file; platform::IOException on failure. Every read of the file's
    // bytes comes here, with or without the io lock. A seam for tests that
    // hold a reader inside its read.
    virtual ssize_t readStorage(int fd, int64_t pos, uint8_t* b, size_t len);

private:
    // An open descriptor, closed when the last holder lets go of it.
    class Descriptor;

    void open();
    // Opens f_ in mode_ as the file's descriptor.
    void openHandle();
    // Opens a lazily opened file on its first use; never after close.
    void ensureOpen();
    // The open handle; platform::IOException "Stream Closed" when there is none.
    int handle() const;
    void closeHandle();
    // Lets go of handles that are no longer used, then pauses 10 ms; only
    // where the platform refuses to rename files that are still open.
    static void reclaimPass();
    // Forces the open handle's bytes to disk; nothing when it is not open.
    void syncHandle();
    // The copy path of renameTo: fails with the messages of a failed move.
    void copyFile(const std::filesystem::path& dest);
    void setPath(const std::filesystem::path& f);

    // The io lock; every field below is read and changed under it. f_ and
    // mode_ are also changed under nameMutex_, so that toString and getFile
    // can read them without the io lock.
    std::shared_ptr<platform::Monitor> lock_;
    mutable std::mutex nameMutex_;
    std::filesystem::path f_;
    std::string mode_;
    int fd_ = -1;
    // The owner of fd_, shared with the readers inside an unlocked read.
    // Changed under the io lock and descriptorMutex_, read under either.
    std::shared_ptr<Descriptor> descriptor_;
    mutable std::mutex descriptorMutex_;
    bool opened_ = false;
    bool closed_ = false;
    const bool lazilyOpen_;
    std::atomic<bool> deleteOnClose_{false};
};

}  // namespace io
