// The verification headers of a response come from the network: any set of
// X-Content-URN, X-Thex-URI, Content-MD5, Content-Length, Content-Range and
// Last-Modified values, with any status, must build a verifier or none and
// be judged by the keystone without a crash. The keystone's file is kept
// below the size that installs a content verifier, so nothing is fetched.
//
// Input: one status byte (200, 206, 416 or another code), then header lines
// "Name: value" as a response would carry them.

#include "FuzzSupport.h"
#include "kelvrautil/FullFileHashVerifier.h"
#include "kelvrautil/KeystoneVerifier.h"
#include "kelvrautil/ThexVerifier.h"
#include "net/EndToEndHeaders.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"
#include "platform/URL.h"
#include "thex/ThexFile.h"
#include "thex/ThexFileFactory.h"

#include <filesystem>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const int codes[] = {200, 206, 416, 304};
    const int code = codes[data[0] % 4];
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

    net::EndToEndHeaders headers(code, std::nullopt, std::string("GET"));
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        const std::string_view line = text.substr(start, nl - start);
        start = nl + 1;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        std::string value(line.substr(colon + 1));
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        try {
            headers.addHeader(std::string(line.substr(0, colon)), value);
        } catch (const std::exception&) {
            return 0;
        }
    }

    static const std::filesystem::path dir = std::filesystem::temp_directory_path();
    for (int64_t fileSize : {int64_t{-1}, int64_t{0}, int64_t{100000}}) {
        auto calculated = thex::ThexFileFactory::getInstance().getReadWriteThexFile(dir / "fuzz-verification.thex");
        try {
            if (auto v = kelvrautil::ThexVerifier::createContentVerifier(calculated, headers, fileSize)) {
                fuzzsupport::check(v->getFileSize() == fileSize, "tree verifier for another size");
                const std::string scheme = v->getThexUrl().getProtocol();
                fuzzsupport::check(scheme == "http" || scheme == "https", "document fetched over", scheme);
            }
        } catch (const platform::Exception&) {
        }
        try {
            (void)kelvrautil::FullFileHashVerifier::createContentVerifier(headers, fileSize);
        } catch (const platform::Exception&) {
        }
        calculated->close();
    }

    auto keystone = kelvrautil::KeystoneVerifier::create(platform::URL("http://127.0.0.1:1/file"), std::nullopt, nullptr);
    const platform::URL authority("http://127.0.0.1:1/file");
    // A first answer with a small size, so no content verifier is made.
    net::EndToEndHeaders small(200, std::nullopt, std::string("GET"));
    small.addHeader("Content-Length", "1000");
    keystone->verifyHeaders(authority, small, 0);
    fuzzsupport::check(keystone->verifyHeaders(authority, headers, 0), "authority refused before the proof");
    fuzzsupport::check(keystone->getContentVerifier() == nullptr, "content verifier for a small file");
    fuzzsupport::check(keystone->getState() == kelvrautil::KeystoneVerifier::FILE_SIZE_KNOWN ||
                           keystone->getState() ==
                               (kelvrautil::KeystoneVerifier::FILE_SIZE_KNOWN | kelvrautil::KeystoneVerifier::FILE_SIZE_CHANGED),
                       "state");
    (void)keystone->verifyHeaders(platform::URL("http://127.0.0.2:1/file"), headers, 0);
    keystone->close();
    return 0;
}
