/*
 * Extracts native libraries packed as resources into the data directory and hands each one back as
 * a path with an open descriptor, from which load() calls dlopen. A request by name goes through
 * deployLibrary, which gets a name-to-path map for the running platform from findLibraries and
 * passes the path on to deployResource. That step compares the MD5 digests of the file on disk and
 * the resource, and writes a new copy through a temporary file and a rename when they differ.
 * Deployments take turns on one process-wide monitor, which also guards the replaceable pause.
 * deployLibrary logs platform exceptions and returns nothing, while deployResource lets them
 * through to its caller.
 */
#include "util/NativeDeployer.h"

#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "platform/Resources.h"
#include "platform/SystemProperties.h"
#include "platform/Thread.h"
#include "util/AsyncPersistentProps.h"
#include "util/FileUtil.h"
#include "util/Util.h"

// MD5 lives in Crypto++'s namespace of weak algorithms; here it only tells
// copies apart, it guards against no attacker.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace util {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.util.NativeDeployer");
    return log;
}

platform::Monitor& classMonitor() {
    // Leaked on purpose: a deployment may still run while the process exits.
    static platform::Monitor* monitor = new platform::Monitor();
    return *monitor;
}

// An interrupted sleep returns early with the interrupt flag set again, so the deployment carries
// on with its copy and the caller can still see the interruption.
void defaultSleep(int64_t millis) {
    try {
        platform::Thread::sleep(millis);
    } catch (const platform::InterruptedException&) {
        // The pause is only a courtesy; the interruption stays for the caller.
        platform::Thread::currentThread()->interrupt();
    }
}

// Allocated once and not freed, like the monitor. Callers hold classMonitor() while they use the
// reference, because setSleeper replaces the object behind it.
NativeDeployer::Sleeper& sleeper() {
    static NativeDeployer::Sleeper* current = new NativeDeployer::Sleeper(defaultSleep);
    return *current;
}

std::string lower(const std::string& text) {
    std::string out = text;
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char holding a non-ASCII byte can have.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trim(const std::string& text) {
    // Control characters such as tabs and carriage returns count as blank along with the space.
    // Comparing as unsigned keeps bytes from 0x80 up, as in UTF-8 text, from being trimmed. Text
    // that is all blank gives an empty string.
    auto blank = [](unsigned char c) { return c <= ' '; };
    size_t start = 0, end = text.size();
    while (start < end && blank(static_cast<unsigned char>(text[start]))) ++start;
    while (end > start && blank(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(start, end - start);
}

std::string errnoText(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Owns a descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Hands ownership to the caller: the field becomes -1, so the destructor closes nothing.
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Reads a descriptor from its current offset; close() leaves it open for
// its owner.
class FdInputStream : public platform::InputStream {
public:
    explicit FdInputStream(int fd) : fd_(fd) {}
    using InputStream::read;
    // Returns the number of bytes read, which may be less than len, or -1 at the end of the file.
    // Zero comes back just for a non-positive len, so a reading loop can stop on a negative
    // result. A read broken off by a signal is tried again.
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override {
        if (len <= 0) return 0;
        for (;;) {
            ssize_t n = ::read(fd_, buf + off, static_cast<size_t>(len));
            if (n > 0) return static_cast<int32_t>(n);
            if (n == 0) return -1;
            if (errno != EINTR) throw platform::IOException(errnoText("read", errno));
        }
    }

private:
    int fd_;
};

// An existing regular file opened for reading, a final link not followed;
// -1 when there is none.
int openRegularFile(const fs::path& path) {
    int fd;
    do {
        // O_NONBLOCK keeps the open from hanging when the path names a FIFO, and O_NOCTTY keeps a
        // terminal from becoming the controlling one. Both kinds are then turned away by the check
        // below.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat st {};
    // The type is checked on the open descriptor and not on the path, so the answer holds for the
    // file that is later read even if the path changes in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// write() may take fewer bytes than asked, so the loop moves on by what was taken: if 4 of 10
// bytes go out first, the next call starts at offset 4 with 6 left. A failure part-way throws and
// leaves the bytes already written in the file.
void writeFully(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw platform::IOException(errnoText("write", errno));
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void closeQuietly(platform::InputStream& in) {
    try {
        in.close();
    } catch (const platform::IOException& e) {
        LOG4CXX_DEBUG(logger(), "Could not close a stream: " << platform::describe(e));
    }
}

}  // namespace

// ---- DeployedLibrary ----

NativeDeployer::DeployedLibrary::~DeployedLibrary() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so exactly one of the two objects closes the descriptor.
NativeDeployer::DeployedLibrary::DeployedLibrary(DeployedLibrary&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

NativeDeployer::DeployedLibrary& NativeDeployer::DeployedLibrary::operator=(DeployedLibrary&& other) noexcept {
    // Without this test a self-assignment would close the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Throws when there is no descriptor, as in an object that has been moved from. The descriptor has
// to stay open just until dlopen returns, since the loader makes its own mappings. No dlclose
// happens here or in the destructor, so the handle is the caller's to manage.
void* NativeDeployer::DeployedLibrary::load() const {
    if (fd_ < 0) throw platform::UnsatisfiedLinkError("no deployed copy of " + path_.string());
    // The descriptor's own name: the loader opens the very file checked,
    // whatever the path names by now.
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    // RTLD_NOW makes unresolved functions fail here, where they become an exception, and not at
    // their first call. RTLD_LOCAL keeps the library's symbols from resolving references in
    // libraries loaded later.
    void* handle = ::dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = ::dlerror();
        throw platform::UnsatisfiedLinkError(path_.string() + ": " + (error ? error : "cannot be loaded"));
    }
    return handle;
}

// ---- platform key ----

std::string NativeDeployer::computeOsArch(const std::string& osName, const std::string& archName) {
    // The processor plays no part in the Windows key. Elsewhere the key is system and architecture
    // in lower case, where an architecture containing "86" becomes x86: "Linux" with "i686" gives
    // "linux-x86", while "Linux" with "amd64" gives "linux-amd64".
    if (osName.rfind("Windows ", 0) == 0) return "win32";
    std::string arch = lower(archName);
    return lower(osName) + "-" + (arch.find("86") != std::string::npos ? std::string("x86") : arch);
}

const std::string& NativeDeployer::OS_ARCH() {
    // Computed at the first call and kept, so later changes to the two properties have no effect.
    static const std::string osArch = computeOsArch(platform::SystemProperties::getProperty("os.name", ""),
                                                    platform::SystemProperties::getProperty("os.arch", ""));
    return osArch;
}

// ---- the list ----

std::map<std::string, std::string> NativeDeployer::findLibraries(const platform::Resources& resources) {
    return findLibraries(resources, OS_ARCH());
}

std::map<std::string, std::string> NativeDeployer::findLibraries(const platform::Resources& resources,
                                                                 const std::string& osArch) {
    std::map<std::string, std::string> libraries;
    for (const auto& list : resources.getResources(LIST_RESOURCE)) {
        AsyncPersistentProps::Table raw;
        try {
            AsyncPersistentProps::parse(list.getText(), raw);
        } catch (const platform::IllegalArgumentException& e) {
            // A malformed list is reported as an IOException with the parse error as its cause,
            // the same type that a missing entry raises below.
            throw platform::IOException(std::string(LIST_RESOURCE) + ": " + e.getMessage(), std::current_exception());
        }
        std::unordered_map<std::string, std::string> props;
        // Names and values are trimmed before any lookup, so blanks around them in the list don't
        // matter.
        for (const auto& [key, value] : raw) props[trim(key)] = trim(value);
        // Returns a reference into props, which stays valid because props is not changed after the
        // loop above.
        auto need = [&](const std::string& key) -> const std::string& {
            auto it = props.find(key);
            if (it == props.end())
                throw platform::IOException(std::string(LIST_RESOURCE) + " has no entry " + key);
            return it->second;
        };
        const std::string& keys = need(KEYS_KEY);
        size_t start = 0;
        // The bound is inclusive so that an empty value still takes one pass. For "a,b" the passes
        // start at 0 and 2, and the next start, 4, is past the size of 3 and ends the loop.
        while (start <= keys.size()) {
            size_t comma = keys.find(',', start);
            if (comma == std::string::npos) comma = keys.size();
            std::string key = trim(keys.substr(start, comma - start));
            start = comma + 1;
            // An empty keys entry lists nothing, and a stray comma no key.
            if (key.empty()) continue;
            std::string base = KEY_PREFIX + key;
            // All three entries are required before the platform is compared, so an incomplete
            // entry for another platform also fails the whole lookup.
            const std::string& entryArch = need(base + ".osarch");
            const std::string& name = need(base + ".name");
            const std::string& path = need(base + ".path");
            // When a name matches more than once, within a list or across lists, the last path
            // wins.
            if (entryArch == osArch) libraries[name] = path;
        }
    }
    return libraries;
}

// ---- deployment ----

std::optional<fs::path> NativeDeployer::getLibraryPath(const platform::Resources& resources,
                                                       const std::string& libraryName) {
    // The descriptor is closed when this function returns, so the caller gets a plain path that is
    // no longer tied to the file that was checked. Use deployLibrary and load() where that tie
    // matters.
    auto library = deployLibrary(resources, libraryName);
    if (!library) return std::nullopt;
    return library->getPath();
}

std::optional<NativeDeployer::DeployedLibrary> NativeDeployer::deployLibrary(const platform::Resources& resources,
                                                                             const std::string& libraryName) {
    // Held over both the lookup and the copy. deployResource enters the same monitor again on this
    // thread, so the monitor has to be re-entrant.
    platform::Synchronized sync(classMonitor());
    std::map<std::string, std::string> libraries;
    try {
        libraries = findLibraries(resources);
    } catch (const platform::Exception& e) {
        // A list that can't be read leaves the map empty, and the request then ends as if the
        // library were not listed.
        LOG4CXX_DEBUG(logger(), "Caught exception getting libraries " << platform::describe(e));
    }
    auto it = libraries.find(libraryName);
    if (it == libraries.end()) {
        LOG4CXX_DEBUG(logger(), "No libraries");
        return std::nullopt;
    }
    std::optional<DeployedLibrary> library;
    try {
        library = deployResource(resources, it->second);
    } catch (const platform::Exception& e) {
        // The list is data: a bad path in it is reported like a failed copy.
        LOG4CXX_ERROR(logger(), "Caught exception getting resource path for " << libraryName << " "
                                                                               << platform::describe(e));
    }
    if (library) {
        LOG4CXX_DEBUG(logger(), "Returning resource path " << library->getPath().string());
    } else {
        LOG4CXX_DEBUG(logger(), "Could not get resource path for " << libraryName);
    }
    return library;
}

std::optional<fs::path> NativeDeployer::getLocalResourcePath(const platform::Resources& resources,
                                                             const std::string& resourcePath) {
    auto deployed = deployResource(resources, resourcePath);
    if (!deployed) return std::nullopt;
    return deployed->getPath();
}

std::optional<NativeDeployer::DeployedLibrary> NativeDeployer::deployResource(const platform::Resources& resources,
                                                                              const std::string& resourcePath) {
    platform::Synchronized sync(classMonitor());
    // Checked before the path is turned into a destination, so an absolute path throws without
    // touching the disk.
    if (fs::path(resourcePath).is_absolute())
        throw platform::IllegalArgumentException(resourcePath + " isn't relative");
    // Sanitised elements inside the data directory; the resource path comes
    // from the list, so no caller text reaches the file system.
    fs::path destination = FileUtil::safeBelmoorFile(resourcePath);
    std::error_code ec;
    fs::path absolute = fs::absolute(destination, ec);
    if (!ec) destination = absolute;

    // symlink_status looks at the link itself, so a dangling link counts as existing. The flag
    // also decides further down whether a failed rename is a warning or an exception.
    auto status = fs::symlink_status(destination, ec);
    const bool exists = !ec && fs::exists(status);
    // Only a regular file counts as a copy; a link or anything else is
    // replaced, never followed.
    Fd existing(exists ? openRegularFile(destination) : -1);
    std::optional<std::string> existingDigest;
    if (existing.get() >= 0) {
        FdInputStream in(existing.get());
        existingDigest = computeDigest(in);
    }

    if (!destination.has_parent_path()) return std::nullopt;
    fs::path directory = destination.parent_path();
    // An error here is not examined; if the directory is missing, creating the temporary file in
    // it fails and throws.
    fs::create_directories(directory, ec);

    auto resource = resources.getResource(resourcePath);
    if (!resource) {
        LOG4CXX_DEBUG(logger(), "Could not get resource URL for " << resourcePath);
        return std::nullopt;
    }
    auto resourceStream = resource->openStream();
    // computeDigest closes the stream it reads, which is why the copy below opens the resource a
    // second time.
    std::optional<std::string> resourceDigest = computeDigest(*resourceStream);

    // Both digests must be present: two empty optionals compare equal, so without these tests two
    // failed reads would pass for a match. A digest that could not be computed therefore leads to
    // a fresh copy.
    if (existingDigest && resourceDigest && *existingDigest == *resourceDigest) {
        LOG4CXX_DEBUG(logger(), "Currently exported resource " << destination.string() << " does not need update");
        // The descriptor that was digested is passed on, not a reopened path, so load() gets the
        // file whose content was compared.
        return DeployedLibrary(destination, existing.release());
    }
    existing.reset();

    // Under the monitor on purpose: no other deployment may start a copy
    // meanwhile.
    sleeper()(WRITE_PAUSE_MILLIS);

    LOG4CXX_DEBUG(logger(), "Extracting library " << resourcePath);
    auto started = std::chrono::steady_clock::now();
    // The temporary file sits in the destination's own directory because rename() can't cross file
    // systems. For "libfoo.so" the pattern ends in ".libfoo.so.XXXXXX", and mkostemp replaces the
    // six X's.
    std::string pattern = (directory / ("." + destination.filename().string() + ".XXXXXX")).string();
    // mkostemp writes the chosen name back into its argument, so it needs a writable buffer with a
    // terminating null.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    Fd temp(::mkostemp(name.data(), O_CLOEXEC));
    if (temp.get() < 0) throw platform::IOException(errnoText(pattern, errno));
    fs::path tempPath(name.data());
    auto in = resource->openStream();
    try {
        std::vector<uint8_t> buffer(COPY_BUFFER_SIZE);
        for (;;) {
            int32_t n = in->read(buffer.data(), 0, COPY_BUFFER_SIZE);
            if (n < 0) break;
            writeFully(temp.get(), buffer.data(), static_cast<size_t>(n));
        }
        closeQuietly(*in);
        // The data is flushed before the rename, so that a crash shortly afterwards doesn't leave
        // the final name on a half-written file.
        if (::fsync(temp.get()) != 0) throw platform::IOException(errnoText("fsync " + tempPath.string(), errno));
    } catch (...) {
        closeQuietly(*in);
        ::unlink(tempPath.c_str());
        throw;
    }
    // The rename swaps the directory entry in one step: other processes see the old file or the
    // complete new one. A link at the destination is itself replaced, and a process that has the
    // old library mapped keeps its old file.
    if (::rename(tempPath.c_str(), destination.c_str()) != 0) {
        // Saved first, because unlink may overwrite errno before the message is built.
        int error = errno;
        ::unlink(tempPath.c_str());
        if (exists) {
            LOG4CXX_WARN(logger(), "Could not delete existing library object "
                                       << destination.string() << ", please shutdown all running "
                                       << "applications that may have it open");
            // With something already at the destination the failure is logged and gives an empty
            // result; with nothing there it throws.
            return std::nullopt;
        }
        throw platform::IOException(errnoText("rename " + tempPath.string() + " to " + destination.string(), error));
    }
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    LOG4CXX_DEBUG(logger(), "Extract " << destination.string() << " took " << elapsed << "ms");
    // The descriptor still refers to the same file after the rename, so the result holds the copy
    // just written.
    return DeployedLibrary(destination, temp.release());
}

// ---- digest ----

std::optional<std::string> NativeDeployer::computeDigest(platform::InputStream& in) {
    // Stays empty when reading fails, which callers treat as "unknown" and not as a digest. The
    // stream is closed after success and after an IOException alike; for FdInputStream that leaves
    // the descriptor open, so the caller can still hand it on.
    std::optional<std::string> result;
    try {
        CryptoPP::Weak::MD5 md5;
        std::vector<uint8_t> buffer(DIGEST_BUFFER_SIZE);
        for (;;) {
            int32_t n = in.read(buffer.data(), 0, DIGEST_BUFFER_SIZE);
            if (n < 0) break;
            md5.Update(buffer.data(), static_cast<size_t>(n));
        }
        std::array<uint8_t, CryptoPP::Weak::MD5::DIGESTSIZE> digest{};
        md5.Final(digest.data());
        result = Util::bytesToHex(digest);
    } catch (const platform::IOException& e) {
        LOG4CXX_ERROR(logger(), "Caught exception computing MD5 digest " << platform::describe(e));
    }
    closeQuietly(in);
    return result;
}

// Returns the previous function so that a caller can put it back later; an empty replacement
// restores the default sleep. Taking the monitor means the swap waits for a deployment in progress
// on another thread, including its pause.
NativeDeployer::Sleeper NativeDeployer::setSleeper(Sleeper replacement) {
    platform::Synchronized sync(classMonitor());
    Sleeper old = std::move(sleeper());
    sleeper() = replacement ? std::move(replacement) : Sleeper(defaultSleep);
    return old;
}

}  // namespace util
