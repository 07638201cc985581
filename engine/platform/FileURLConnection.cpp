/*
 * Serves a local file through the URLConnection interface, with metadata taken from stat and the
 * body read through a POSIX descriptor. A static initializer registers the handler, which makes
 * one connection per URL. The constructor decodes the path without touching the disk. Both header
 * lookups and the body go through connect, which records size and modification time once, so
 * headers keep describing the file as it was then. The body stream owns its own descriptor and
 * outlives the connection if need be.
 */
#include "platform/FileURLConnection.h"

#include "platform/Exception.h"
#include "platform/UrlEncoding.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Reads a file through its descriptor; closes it on close or destruction.
class FileInputStream : public InputStream {
public:
    FileInputStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~FileInputStream() override { FileInputStream::close(); }

    using InputStream::read;
    // Returns what a single successful read(2) delivers, which may be less than len. The caller
    // must make sure that buf has room for off + len bytes, as nothing here checks it.
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override {
        if (fd_ < 0) throw IOException("Stream Closed");
        if (len <= 0) return 0;
        while (true) {
            ssize_t n = ::read(fd_, buf + off, static_cast<size_t>(len));
            if (n > 0) return static_cast<int32_t>(n);
            if (n == 0) return -1;
            // A signal that arrives before any data is no failure, so the read is tried again.
            if (errno != EINTR) throw IOException(path_ + ": " + std::strerror(errno));
        }
    }
    void close() override {
        if (fd_ >= 0) ::close(fd_);
        // Makes a second close, including the destructor's, do nothing; the number could by then
        // belong to another open file.
        fd_ = -1;
    }

private:
    int fd_;
    std::string path_;
};

}  // namespace

std::shared_ptr<URLConnection> FileURLConnection::Handler::openConnection(const URL& u) {
    return std::make_shared<FileURLConnection>(u);
}

FileURLConnection::FileURLConnection(URL url) : URLConnection(std::move(url)), path_(toPath(url_)) {}

std::filesystem::path FileURLConnection::toPath(const URL& url) {
    return std::filesystem::path(UrlEncoding::decode(url.getPath()));
}

std::string FileURLConnection::toUrlText(const std::filesystem::path& path, bool directory) {
    std::string text = path.generic_string();
    // "/srv/data" becomes "/srv/data/", while "/" already ends in a slash and stays as it is.
    if (directory && (text.empty() || text.back() != '/')) text += '/';
    return "file:" + UrlEncoding::encode(text, "/:@!$&'()*+,;=");
}

void FileURLConnection::connect() {
    if (connected_) return;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted; directories, pipes and
    // devices are refused.
    if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw FileNotFoundException(path_.string() + " (No such file)");
    length_ = static_cast<int64_t>(st.st_size);
    // Milliseconds since the epoch: 1700000000 s and 250000000 ns give 1700000000250.
    lastModified_ = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    connected_ = true;
}

std::optional<std::string> FileURLConnection::getHeaderField(const std::string& name) {
    connect();
    if (strcasecmp(name.c_str(), "content-length") == 0) return std::to_string(length_);
    if (strcasecmp(name.c_str(), "last-modified") == 0) return formatHttpDate(lastModified_);
    return std::nullopt;
}

// Counts from 1; index 0, which holds the status line on an HTTP connection, gives nothing here.
std::optional<std::string> FileURLConnection::getHeaderFieldKey(int32_t n) {
    connect();
    if (n == 1) return "content-length";
    if (n == 2) return "last-modified";
    return std::nullopt;
}

std::optional<std::string> FileURLConnection::getHeaderField(int32_t n) {
    auto key = getHeaderFieldKey(n);
    return key ? getHeaderField(*key) : std::nullopt;
}

HeaderFieldMap FileURLConnection::getHeaderFields() {
    connect();
    return {{"content-length", {std::to_string(length_)}}, {"last-modified", {formatHttpDate(lastModified_)}}};
}

std::shared_ptr<InputStream> FileURLConnection::getInputStream() {
    connect();
    // Each call opens the file anew, so every stream has its own read position.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileNotFoundException(path_.string() + " (" + std::strerror(errno) + ")");
    return std::make_shared<FileInputStream>(fd, path_.string());
}

namespace {

[[maybe_unused]] const bool registered = [] {
    URL::setProtocolHandler("file", std::make_shared<FileURLConnection::Handler>());
    return true;
}();

}  // namespace

}  // namespace platform
