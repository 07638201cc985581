#include "io/FileRaf.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "platform/SystemProperties.h"
#include "platform/Thread.h"
#include "util/FileUtil.h"
#include "util/OperatingSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace io {

namespace {

log4cxx::LoggerPtr logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.io.FileRaf");
    return log;
}

std::string errnoText(int err) { return std::system_category().message(err); }

[[noreturn]] void throwErrno(int err) { throw platform::IOException(errnoText(err)); }

int openFile(const fs::path& f, const std::string& mode) {
    const int flags = mode == "rw" ? (O_RDWR | O_CREAT) : O_RDONLY;
    int fd;
    do {
        fd = ::open(f.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        throw platform::FileNotFoundException(f.string() + " (" + errnoText(err) + ")");
    }
    return fd;
}

void checkRequest(int64_t pos, const void* b, int32_t off, int32_t len) {
    if (off < 0 || len < 0)
        throw platform::IndexOutOfBoundsException("off=" + std::to_string(off) + ",len=" + std::to_string(len));
    if (len > 0 && b == nullptr) throw platform::NullPointerException("b");
    if (pos < 0) throw platform::IOException("Negative seek offset");
}

// Reads at most len bytes; 0 only at the end of the file.
ssize_t readAt(int fd, int64_t pos, uint8_t* b, size_t len) {
    for (;;) {
        const ssize_t n = ::pread(fd, b, len, static_cast<off_t>(pos));
        if (n >= 0) return n;
        if (errno != EINTR) throwErrno(errno);
    }
}

void writeAt(int fd, int64_t pos, const uint8_t* b, size_t len) {
    while (len > 0) {
        const ssize_t n = ::pwrite(fd, b, len, static_cast<off_t>(pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno);
        }
        b += n;
        pos += n;
        len -= static_cast<size_t>(n);
    }
}

// Closes an fd when it goes out of scope; close() reports the close's error.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void close() {
        const int fd = std::exchange(fd_, -1);
        // The descriptor is gone after EINTR too; retrying could close
        // another thread's descriptor.
        if (::close(fd) != 0 && errno != EINTR) throwErrno(errno);
    }

private:
    int fd_;
};

}  // namespace

namespace {

// Set by a descriptor's close on the thread that let go of it last, so that
// the file's own close can tell whether it closed the descriptor and report
// the failure.
thread_local bool descriptorClosedHere = false;
thread_local int descriptorCloseErrno = 0;

}  // namespace

// The last holder of the file's descriptor closes it as it lets go: the file
// itself when no reader holds it, else the last reader. Letting go of a
// shared_ptr orders every holder's reads before that close.
class FileRaf::Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ < 0) return;
        const int rc = ::close(fd_);
        descriptorClosedHere = true;
        descriptorCloseErrno = rc != 0 ? errno : 0;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    const int fd_;
};

namespace {

fs::path canonicalForm(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(p, ec);
    if (ec) return fs::absolute(p, ec).lexically_normal();
    return c;
}

// After a rename that happened: the file is at its new name whatever the
// directories' sync says, and everything above follows that name, so a sync
// that fails (the disk is failing) is reported but does not undo the move.
void syncDirectories(const fs::path& from, const fs::path& to) {
    try {
        util::FileUtil::syncDirectoriesOfRename(from, to);
    } catch (const platform::IOException& e) {
        LOG4CXX_WARN(logger(), "The move of " << from.string() << " to " << to.string()
                                              << " may not survive a crash: " << e.what());
    }
}

bool fileExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

FileRaf::FileRaf(fs::path f, std::string mode, bool lazilyOpen)
    : lock_(std::make_shared<platform::Monitor>()), f_(std::move(f)), mode_(std::move(mode)), lazilyOpen_(lazilyOpen) {
    if (mode_ != "r" && mode_ != "rw")
        throw platform::IllegalArgumentException("Illegal mode \"" + mode_ + "\" must be one of \"r\" or \"rw\"");
    if (!lazilyOpen_) open();
}

FileRaf::~FileRaf() {
    try {
        platform::Synchronized sync(*lock_);
        if (!closed_) close();
    } catch (...) {
        // A destructor cannot report; the file is released as far as possible.
    }
}

void FileRaf::setPath(const fs::path& f) {
    std::lock_guard l(nameMutex_);
    f_ = f;
}

void FileRaf::openHandle() {
    const int fd = openFile(f_, mode_);
    auto descriptor = std::make_shared<Descriptor>(fd);
    std::lock_guard l(descriptorMutex_);
    descriptor_ = std::move(descriptor);
    fd_ = fd;
}

void FileRaf::open() {
    LOG4CXX_DEBUG(logger(), "Opening file " << f_.string());
    openHandle();
    opened_ = true;
}

void FileRaf::ensureOpen() {
    if (lazilyOpen_ && !opened_ && !closed_) open();
}

int FileRaf::handle() const {
    if (fd_ < 0) throw platform::IOException("Stream Closed");
    return fd_;
}

void FileRaf::closeHandle() {
    std::shared_ptr<Descriptor> descriptor;
    {
        std::lock_guard l(descriptorMutex_);
        descriptor = std::move(descriptor_);
        fd_ = -1;
    }
    // No reader can take the descriptor any more: when none holds it, it is
    // closed here and its error reported; otherwise the last reader closes it.
    if (!descriptor) return;
    descriptorClosedHere = false;
    descriptor.reset();
    if (descriptorClosedHere && descriptorCloseErrno != 0 && descriptorCloseErrno != EINTR)
        throwErrno(descriptorCloseErrno);
}

ssize_t FileRaf::readStorage(int fd, int64_t pos, uint8_t* b, size_t len) { return readAt(fd, pos, b, len); }

void FileRaf::setReadOnly() {
    platform::Synchronized sync(*lock_);
    if (closed_) throw platform::IOException("File closed.");
    {
        std::lock_guard l(nameMutex_);
        mode_ = "r";
    }
    if (fd_ >= 0) {
        closeHandle();
        open();
    }
}

void FileRaf::setLength(int64_t newLength) {
    platform::Synchronized sync(*lock_);
    ensureOpen();
    if (mode_ != "rw") throw platform::IOException("Raf is readOnly");
    const int fd = handle();
    if (newLength < 0) throw platform::IOException("Negative length");
    while (::ftruncate(fd, static_cast<off_t>(newLength)) != 0) {
        if (errno != EINTR) throwErrno(errno);
    }
}

void FileRaf::seekAndWrite(int64_t pos, const uint8_t* b, int32_t off, int32_t len) {
    platform::Synchronized sync(*lock_);
    ensureOpen();
    checkRequest(pos, b, off, len);
    const int fd = handle();
    LOG4CXX_DEBUG(logger(), "Writing " << len << " at " << pos << " to " << fd);
    if (len > 0) writeAt(fd, pos, b + off, static_cast<size_t>(len));
}

void FileRaf::seekAndReadFully(int64_t pos, uint8_t* b, int32_t off, int32_t len) {
    platform::Synchronized sync(*lock_);
    ensureOpen();
    checkRequest(pos, b, off, len);
    const int fd = handle();
    int32_t done = 0;
    while (done < len) {
        const ssize_t n = readStorage(fd, pos + done, b + off + done, static_cast<size_t>(len - done));
        if (n == 0) throw platform::EOFException();
        done += static_cast<int32_t>(n);
    }
}

int32_t FileRaf::seekAndRead(int64_t pos, uint8_t* b, int32_t off, int32_t len) {
    platform::Synchronized sync(*lock_);
    ensureOpen();
    checkRequest(pos, b, off, len);
    const int fd = handle();
    if (len == 0) return 0;
    const ssize_t n = readStorage(fd, pos, b + off, static_cast<size_t>(len));
    return n == 0 ? -1 : static_cast<int32_t>(n);
}

int32_t FileRaf::seekAndReadCommitted(int64_t pos, uint8_t* b, int32_t off, int32_t len) {
    std::shared_ptr<Descriptor> descriptor;
    {
        std::lock_guard l(descriptorMutex_);
        descriptor = descriptor_;
    }
    if (!descriptor) return seekAndRead(pos, b, off, len);
    checkRequest(pos, b, off, len);
    if (len == 0) return 0;
    const ssize_t n = readStorage(descriptor->get(), pos, b + off, static_cast<size_t>(len));
    return n == 0 ? -1 : static_cast<int32_t>(n);
}

Raf::HeldDescriptor FileRaf::committedFile(int64_t pos, int64_t len) {
    if (pos < 0 || len < 0) return {};
    std::shared_ptr<Descriptor> descriptor;
    {
        std::lock_guard l(descriptorMutex_);
        descriptor = descriptor_;
    }
    if (!descriptor || descriptor->get() < 0) return {};
    const int fd = descriptor->get();
    return {fd, std::move(descriptor)};
}

int64_t FileRaf::length() {
    platform::Synchronized sync(*lock_);
    ensureOpen();
    struct stat st {};
    if (::fstat(handle(), &st) != 0) throwErrno(errno);
    return static_cast<int64_t>(st.st_size);
}

bool FileRaf::isClosed() {
    platform::Synchronized sync(*lock_);
    return closed_;
}

std::string FileRaf::getMode() {
    platform::Synchronized sync(*lock_);
    return mode_;
}

std::shared_ptr<platform::Monitor> FileRaf::getIoLock() { return lock_; }

std::optional<fs::path> FileRaf::getFile() {
    std::lock_guard l(nameMutex_);
    return f_;
}

void FileRaf::deleteOnClose() {
    platform::Synchronized sync(*lock_);
    if (closed_) throw platform::IllegalStateException("File already closed");
    deleteOnClose_.store(true);
}

void FileRaf::close() {
    platform::Synchronized sync(*lock_);
    LOG4CXX_DEBUG(logger(), "Closing file " << f_.string());
    closed_ = true;
    std::exception_ptr closeError;
    try {
        closeHandle();
    } catch (const platform::IOException&) {
        closeError = std::current_exception();
    }
    if (deleteOnClose_.load() && fileExists(f_)) {
        if (!util::FileUtil::deleteFile(f_) && fileExists(f_))
            throw platform::IOException("Unable to delete file on close");
    }
    if (closeError) std::rethrow_exception(closeError);
}

bool FileRaf::renameFile(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

void FileRaf::reclaimPass() {
    // Nothing here defers the release of a handle, so the pause is all that
    // remains of the pass.
    try {
        platform::Thread::sleep(10);
    } catch (const platform::InterruptedException&) {
        // The rename goes on; the interruption stays visible to the caller.
        platform::Thread::currentThread()->interrupt();
    }
}

void FileRaf::syncHandle() {
    if (fd_ < 0) return;
    while (::fsync(fd_) != 0) {
        if (errno != EINTR) throwErrno(errno);
    }
}

void FileRaf::copyFile(const fs::path& dest) {
    const std::string source = f_.string();
    // The copy is made under a temporary name beside the destination and
    // renamed over it only once complete and on disk: an existing
    // destination stays whole until then, and a half-made copy never
    // carries its name.
    std::optional<fs::path> temp;
    try {
        Fd in(openFile(f_, "r"));
        std::string pattern = dest.string() + ".XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int outFd;
        do {
            outFd = ::mkostemp(name.data(), O_CLOEXEC);
        } while (outFd < 0 && errno == EINTR);
        if (outFd < 0) {
            const int err = errno;
            throw platform::FileNotFoundException(pattern + " (" + errnoText(err) + ")");
        }
        temp = fs::path(name.data());
        Fd out(outFd);
        // mkostemp makes the file private; the copy keeps the source's mode.
        struct stat st {};
        if (::fstat(in.get(), &st) == 0) (void)::fchmod(out.get(), st.st_mode & 07777);
        std::vector<uint8_t> buffer(8192);
        int64_t pos = 0;
        for (;;) {
            const ssize_t n = readAt(in.get(), pos, buffer.data(), buffer.size());
            if (n == 0) break;
            writeAt(out.get(), pos, buffer.data(), static_cast<size_t>(n));
            pos += n;
        }
        while (::fsync(out.get()) != 0) {
            if (errno != EINTR) throwErrno(errno);
        }
        out.close();
        in.close();
        if (::rename(temp->c_str(), dest.c_str()) != 0) throwErrno(errno);
        temp.reset();
    } catch (const platform::IOException& e) {
        std::error_code ec;
        if (temp && fs::exists(fs::symlink_status(*temp, ec)) && !util::FileUtil::deleteFile(*temp))
            throw platform::IOException("Unable to delete destination after failed move : " + temp->string() +
                                        " : " + e.what());
        throw platform::IOException("Unable to move " + source + " to " + dest.string() + " : " + e.what());
    }
    syncDirectories(dest, dest);
}

void FileRaf::renameTo(const fs::path& dest) {
    platform::Synchronized sync(*lock_);
    ensureOpen();
    LOG4CXX_DEBUG(logger(), "Renaming file " << f_.string() << " to " << dest.string());
    if (closed_) throw platform::IOException("File closed.");

    // Read even where it cannot matter, so the setting behaves the same on
    // every platform it is given on.
    const bool noForceGc = platform::SystemProperties::getProperty("belmoor.io.noForceGc", "false") != "false";
    const bool passes = util::OperatingSystem::isWindows() && !noForceGc;

    // The handle is reopened below in every case, so a failure here loses
    // nothing; the file stays on disk whatever deleteOnClose says. Its bytes
    // reach the disk before its new name does.
    std::exception_ptr failure;
    try {
        syncHandle();
    } catch (const platform::IOException&) {
        failure = std::current_exception();
    }
    try {
        closeHandle();
    } catch (const platform::IOException&) {
        if (!failure) failure = std::current_exception();
    }

    if (!failure) {
        try {
            if (passes) reclaimPass();
            const fs::path from = f_;
            const std::string path = from.string();
            if (canonicalForm(from) == canonicalForm(dest)) {
                LOG4CXX_DEBUG(logger(), "File " << path << " and " << dest.string()
                                                << " are canonically equal, not renaming");
            } else if (renameFile(from, dest)) {
                // The rename replaces an existing destination in one step;
                // deleting it first would open a moment with neither file.
                setPath(dest);
                syncDirectories(from, dest);
            } else {
                LOG4CXX_DEBUG(logger(), "Direct rename of " << path << " to " << dest.string()
                                                            << " failed, using bytewise copy");
                copyFile(dest);
                if (passes) reclaimPass();
                if (!util::FileUtil::deleteFile(from)) throw platform::IOException("Unable to delete source post-move");
                setPath(dest);
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }

    LOG4CXX_DEBUG(logger(), "Opening file " << f_.string());
    openHandle();
    opened_ = true;
    if (failure) std::rethrow_exception(failure);
}

std::string FileRaf::toString() const {
    std::lock_guard l(nameMutex_);
    std::error_code ec;
    fs::path absolute = fs::absolute(f_, ec);
    if (ec) absolute = f_;
    return "FileRaf[file=" + absolute.string() + ",mode=" + mode_ +
           ",deleteOnClose=" + (deleteOnClose_.load() ? "true" : "false") + "]";
}

}  // namespace io
