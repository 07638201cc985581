#pragma once
// The connection of a "file:" URL: the body is the file named by the URL's
// path (percent escapes decoded); Content-Length and Last-Modified are the
// file's. A missing or unreadable file fails connect with
// FileNotFoundException naming the path; a directory is not a file.
//
// The handler registers itself for "file" when the run-time layer is loaded.

#include "platform/URLConnection.h"
#include "platform/URLStreamHandler.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class FileURLConnection : public URLConnection {
public:
    class Handler : public URLStreamHandler {
    public:
        std::shared_ptr<URLConnection> openConnection(const URL& u) override;
    };

    explicit FileURLConnection(URL url);

    void connect() override;
    std::optional<std::string> getHeaderField(const std::string& name) override;
    std::optional<std::string> getHeaderFieldKey(int32_t n) override;
    std::optional<std::string> getHeaderField(int32_t n) override;
    HeaderFieldMap getHeaderFields() override;
    std::shared_ptr<InputStream> getInputStream() override;

    // The file a file URL names: its path with percent escapes decoded.
    static std::filesystem::path toPath(const URL& url);
    // A file URL for an absolute path: "file:" + the path with "/"
    // separators, a trailing "/" for a directory when asked.
    static std::string toUrlText(const std::filesystem::path& path, bool directory);

private:
    std::filesystem::path path_;
    int64_t length_ = -1;
    int64_t lastModified_ = 0;
};

}  // namespace platform
