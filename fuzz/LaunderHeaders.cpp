// Response header blocks as sources send them, through the two rules that
// turn a download's first response into its cache entry: the file size of
// a delegate, and the laundering into a complete response. After a 206 no
// Content-Range is left and Content-Length is either absent or the decimal
// size (never negative); any other status keeps its line, length and range;
// no engine bookkeeping header survives, in any letter case.

#include "FuzzSupport.h"
#include "durovoveziz/AbstractDownloadDelegate.h"
#include "durovoveziz/DurovoVezizHeaderExtractor.h"
#include "mesh/Caw.h"
#include "net/EndToEndHeaders.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool isDecimal(const std::string& s) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::vector<std::string> valuesOf(const net::EndToEndHeaders& h, const char* name) {
    return h.getHeaders(name).value_or(std::vector<std::string>{});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    net::EndToEndHeaders h;
    platform::ByteArrayInputStream in(text);
    try {
        h.fromStream(in);
    } catch (const platform::IOException&) {
        return 0;
    }

    const int64_t fileSize = durovoveziz::AbstractDownloadDelegate::fileSizeOf(h);
    fuzzsupport::check(fileSize >= -1, "file size below -1", std::to_string(fileSize));
    if (h.getResponseCode() != 200 && h.getResponseCode() != 206 && h.getResponseCode() != 416)
        fuzzsupport::check(fileSize == -1, "a size from a status without one", h.toString());

    const net::EndToEndHeaders h2 = durovoveziz::DurovoVezizHeaderExtractor::launderHeaders(h);
    if (h.getResponseCode() == 206) {
        fuzzsupport::check(h2.getResponseCode() == 200, "206 not made 200", h2.toString());
        fuzzsupport::check(h2.getResponseMessage() == std::optional<std::string>("OK"), "message not OK");
        fuzzsupport::check(!h2.containsHeader("Content-Range"), "Content-Range after a 206", h2.toString());
        const std::vector<std::string> lengths = valuesOf(h2, "Content-Length");
        fuzzsupport::check(lengths.size() <= 1, "several lengths after a 206", h2.toString());
        if (!lengths.empty()) {
            fuzzsupport::check(isDecimal(lengths.front()), "length not a decimal", lengths.front());
            fuzzsupport::check(lengths.front() == std::to_string(fileSize), "length not the size", lengths.front());
        } else {
            fuzzsupport::check(fileSize == -1, "known size without a length", h.toString());
        }
    } else {
        fuzzsupport::check(h2.getResponseCode() == h.getResponseCode(), "status changed", h2.toString());
        fuzzsupport::check(h2.getResponseMessage() == h.getResponseMessage(), "message changed", h2.toString());
        for (const char* name : {"Content-Length", "Content-Range"})
            fuzzsupport::check(valuesOf(h2, name) == valuesOf(h, name), "length or range changed", name);
    }
    for (std::string_view name : mesh::Caw::HEADERS)
        fuzzsupport::check(!h2.containsHeader(std::string(name)), "mesh header kept", std::string(name));
    fuzzsupport::check(!h2.containsHeader("X-Available-Ranges"), "X-Available-Ranges kept");
    fuzzsupport::check(!h2.containsHeader("X-Scheduled-Ranges"), "X-Scheduled-Ranges kept");
    // Each surviving pair is one of the input's, in the input's order.
    int32_t j = 0;
    for (int32_t i = 0; h2.containsHeader(i); ++i) {
        const std::string key = *h2.getHeaderKey(i);
        const std::string value = *h2.getHeader(i);
        if (key == "Content-Length" && h.getResponseCode() == 206) continue;
        while (h.containsHeader(j) && (*h.getHeaderKey(j) != key || *h.getHeader(j) != value)) ++j;
        fuzzsupport::check(h.containsHeader(j), "a pair not in the input, or out of order", key);
        ++j;
    }
    return 0;
}
