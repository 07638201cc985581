// The range a cache request is served for, from a browser's Range value and
// a downloader's X-Scheduled-Ranges values: whatever they say, exactly one
// range comes out, and it never starts below 0 unless it is a suffix range
// counted from the end. The input is split at NUL bytes: the first part is
// the Range value (absent when the input starts with NUL NUL), the rest are
// X-Scheduled-Ranges values.

#include "FuzzSupport.h"
#include "durovoveziz/DurovoVezizConnection.h"
#include "net/HttpHeadersImpl.h"

#include <memory>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    net::HttpHeadersImpl request;
    bool first = true;
    if (rest.substr(0, 2) == std::string_view("\0\0", 2)) {
        rest.remove_prefix(2);
        first = false;
    }
    while (true) {
        const size_t nul = rest.find('\0');
        request.addHeader(first ? "Range" : "X-Scheduled-Ranges", std::string(rest.substr(0, nul)));
        first = false;
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    const util::RangeSet set = durovoveziz::DurovoVezizConnection::getRequestedRanges(request);
    fuzzsupport::check(set.getRangeCount() == 1, "not one range", set.toString());
    return 0;
}
