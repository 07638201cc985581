// Stored header text is read back from the cache and from gateway answers:
// any bytes must give either a header set or an I/O failure. A set that was
// read must write a text that reads back with the same names, and writing
// and reading again must settle on one text.

#include "FuzzSupport.h"
#include "net/EndToEndHeaders.h"
#include "net/HttpHeadersImpl.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/ByteArrayOutputStream.h"
#include "platform/Exception.h"

#include <string>
#include <vector>

namespace {

std::string write(const net::HttpHeadersImpl& headers) {
    platform::ByteArrayOutputStream out;
    headers.toStream(out);
    return out.toString();
}

bool read(net::HttpHeadersImpl& headers, std::string_view text) {
    platform::ByteArrayInputStream in(text);
    try {
        headers.fromStream(in);
        return true;
    } catch (const platform::IOException&) {
        return false;
    }
}

std::vector<std::string> names(const net::HttpHeadersImpl& headers) {
    std::vector<std::string> keys;
    for (int32_t i = 0; i < headers.size(); ++i) keys.push_back(*headers.getHeaderKey(i));
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    net::HttpHeadersImpl first;
    if (!read(first, text)) return 0;

    // Lookups of every name read must work and agree with the positions.
    for (int32_t i = 0; i < first.size(); ++i) {
        const std::string name = *first.getHeaderKey(i);
        fuzzsupport::check(first.containsHeader(name), "name not found", name);
        fuzzsupport::check(first.getHeaders(name).has_value(), "no value list", name);
    }
    (void)first.getHeaders();
    (void)first.toString();

    const std::string once = write(first);
    net::HttpHeadersImpl second;
    fuzzsupport::check(read(second, once), "written text does not read back", once);
    fuzzsupport::check(names(second) == names(first), "names changed on a round trip", once);
    fuzzsupport::check(second.getResponseCode() == first.getResponseCode(), "code changed", once);

    const std::string twice = write(second);
    net::HttpHeadersImpl third;
    fuzzsupport::check(read(third, twice), "second text does not read back", twice);
    fuzzsupport::check(write(third) == twice, "text does not settle", twice);

    // The filtering subclass reads the same text through its own addHeader.
    net::EndToEndHeaders filtered(200, "OK", std::nullopt);
    fuzzsupport::check(read(filtered, text), "filtered set does not read the text");
    fuzzsupport::check(!filtered.containsHeader("connection"), "hop-by-hop header kept");
    return 0;
}
