/*
 * Keeps each value in one file and moves whole records between disk and memory. The methods get,
 * put and remove hold lock_ for the whole operation, turn the key into a path through fileOf and
 * hand both to readObject, writeObject or deleteObject, so a replaced step also runs under the
 * lock. A read loads the complete file before decoding it; a write encodes the complete record
 * before it touches the directory. Failed system calls in the helpers become platform exceptions
 * that carry the path.
 */
#include "store/PrimitiveFileStore.h"

#include "io/CustomInputStream.h"
#include "io/CustomOutputStream.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/ByteArrayOutputStream.h"
#include "platform/Exception.h"
#include "util/FileUtil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace store {

namespace {

std::string reason(int error) { return std::strerror(error); }

std::vector<uint8_t> readAll(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is copied first because building the message may itself change it.
        const int err = errno;
        if (err == ENOENT) throw platform::FileNotFoundException(file.string() + " (No such file or directory)");
        throw platform::IOException(file.string() + ": " + reason(err));
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt the call before any byte arrives; that is not a failure, so the
        // read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw platform::IOException(file.string() + ": " + reason(err));
        }
        // Zero means end of file, so an empty file gives an empty vector rather than an error.
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

// Writes the bytes to a new file (which must not exist yet).
void writeNew(const fs::path& file, const std::vector<uint8_t>& bytes) {
    // O_EXCL makes an existing name fail instead of being overwritten, so two writers can never
    // share one temporary file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        throw platform::IOException(file.string() + ": " + reason(err));
    }
    size_t done = 0;
    while (done < bytes.size()) {
        // One call may take only part of the data: if 4096 of 10000 bytes are accepted, the next
        // call starts at offset 4096 with 5904 left.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            throw platform::IOException(file.string() + ": " + reason(err));
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a write error only on close; raising it here keeps writeObject from
    // renaming a damaged file into place.
    if (::close(fd) != 0) {
        const int err = errno;
        throw platform::IOException(file.string() + ": " + reason(err));
    }
}

}  // namespace

PrimitiveFileStore::PrimitiveFileStore(fs::path baseDir, std::string className)
    : baseDir_(std::move(baseDir)), className_(std::move(className)) {
    std::error_code ec;
    if (!fs::exists(baseDir_, ec)) {
        fs::create_directories(baseDir_, ec);
        // The result is tested rather than ec, so a directory that another process created in the
        // meantime is accepted.
        if (!fs::is_directory(baseDir_, ec)) throw platform::IOException("Unable to create " + baseDir_.string());
    } else if (!fs::is_directory(baseDir_, ec)) {
        throw platform::IOException("baseDir not a directory: " + baseDir_.string());
    }
}

fs::path PrimitiveFileStore::fileOf(const std::string& key) const {
    // A relative key of names without "..", at least one of them more than
    // ".", names a file strictly below the base directory whatever the base
    // is, so the joined path needs no normalising (every read of a stored
    // record comes here).
    const fs::path relative(key);
    bool climbs = false;
    bool named = false;
    // "./a/b" sets only named and passes, "a/../b" sets climbs and is refused although it would
    // stay inside, and "./" sets neither and is refused because it names no file. A trailing
    // separator yields an empty element.
    for (const auto& element : relative) {
        if (element == "..") climbs = true;
        else if (!element.empty() && element != ".") named = true;
    }
    if (key.empty() || relative.is_absolute() || relative.has_root_name() || relative.has_root_directory() ||
        climbs || !named)
        throw platform::IllegalArgumentException("Key does not name a file of the store: " + key);
    return baseDir_ / relative;
}

void PrimitiveFileStore::close() {}

bool PrimitiveFileStore::containsKey(const std::string& key) {
    platform::Synchronized sync(lock_);
    std::error_code ec;
    // A refused key still throws, but a failed file lookup lands in ec and counts as absent.
    return fs::exists(fileOf(key), ec);
}

PrimitiveFileStore::Value PrimitiveFileStore::get(const std::string& key) {
    platform::Synchronized sync(lock_);
    return readObject(key, fileOf(key));
}

void PrimitiveFileStore::put(const std::string& key, Value value) {
    platform::Synchronized sync(lock_);
    writeObject(key, value, fileOf(key));
}

void PrimitiveFileStore::remove(const std::string& key) {
    platform::Synchronized sync(lock_);
    const fs::path file = fileOf(key);
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone is still removed.
    // For an absent file deleteObject is not called at all.
    if (fs::exists(fs::symlink_status(file, ec))) deleteObject(key, file);
}

std::string PrimitiveFileStore::toString() const { return "PrimitiveFileStore[" + baseDir_.string() + "]"; }

void PrimitiveFileStore::deleteObject(const std::string& /*key*/, const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);  // removes a link itself, never its target
}

PrimitiveFileStore::Value PrimitiveFileStore::readObject(const std::string& /*key*/, const fs::path& file) {
    auto in = std::make_shared<io::CustomInputStream>(std::make_shared<platform::ByteArrayInputStream>(readAll(file)));
    in->setClassName(className_);
    return in->readObject();
}

void PrimitiveFileStore::writeObject(const std::string& /*key*/, const Value& value, const fs::path& file) {
    // The record first, in memory: a value that cannot be written leaves the
    // old file alone.
    auto bytes = std::make_shared<platform::ByteArrayOutputStream>();
    io::CustomOutputStream out(bytes);
    out.writeObject(value.get());
    out.flush();

    const fs::path dir = file.parent_path();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        fs::create_directories(dir, ec);
        if (!fs::is_directory(dir, ec)) throw platform::IOException("Unable to create directory: " + dir.string());
    }
    // The same directory keeps the rename within one file system. For the file "a", process 42 and
    // counter 0 the name is ".a.42.0.tmp": the process id separates processes sharing the
    // directory, the counter separates writes of this store.
    const fs::path temp = dir / ("." + file.filename().string() + "." + std::to_string(::getpid()) + "." +
                                 std::to_string(tempCounter_.fetch_add(1)) + ".tmp");
    try {
        writeNew(temp, bytes->bytes());
        util::FileUtil::renameDurably(temp, file);
    } catch (...) {
        // The removal reports into ec instead of throwing, so the caller gets the error that
        // stopped the write.
        fs::remove(temp, ec);
        throw;
    }
}

}  // namespace store
