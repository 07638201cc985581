// Lease requests are read from the network: each must read or fail with an
// I/O failure, and what reads must write a form that reads back the same
// (characters outside US-ASCII becoming "?").

#include "FuzzSupport.h"
#include "mesh/LeaseRequest.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/ByteArrayOutputStream.h"
#include "platform/Exception.h"

#include <set>
#include <string>

namespace {

// What writing does to a text read from the wire: U+FFFD is the only
// character outside US-ASCII reading can make.
std::string asWritten(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "\xef\xbf\xbd") == 0) {
            out.push_back('?');
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mesh::LeaseRequest request;
    try {
        platform::ByteArrayInputStream in(std::string_view(reinterpret_cast<const char*>(data), size));
        request.readExternal(in);
    } catch (const platform::IOException&) {
        return 0;
    }
    fuzzsupport::check(request.getN2rBase().has_value(), "base read as none");
    for (const std::string& resource : request.getResources()) {
        fuzzsupport::check(!resource.empty() && static_cast<unsigned char>(resource.front()) > 0x20 &&
                               static_cast<unsigned char>(resource.back()) > 0x20,
                           "untrimmed resource", resource);
    }

    platform::ByteArrayOutputStream out;
    request.writeExternal(out);
    for (uint8_t b : out.bytes()) fuzzsupport::check(b < 0x80, "non-ASCII byte written");
    mesh::LeaseRequest again;
    platform::ByteArrayInputStream in(out.toString());
    again.readExternal(in);

    std::set<std::string> resources;
    for (const std::string& resource : request.getResources()) resources.insert(asWritten(resource));
    fuzzsupport::check(again.getN2rBase() == asWritten(*request.getN2rBase()), "base does not read back",
                       *again.getN2rBase());
    fuzzsupport::check(again.getRequestedDuration() == request.getRequestedDuration(), "duration does not read back");
    fuzzsupport::check(again.getResources() == resources, "resources do not read back");
    return 0;
}
