// A manual proxy found in the user's settings becomes the engine's own
// outgoing proxy ("http.proxyHost", "http.proxyPort"). Whatever the text, the
// host taken is a non-empty piece of it without separators, and a port is
// set only as a number from 1 to 65535.
//
// Input: the proxy text.

#include "FuzzSupport.h"
#include "tandrix/TandrixLoader.h"

#include <string>

using tandrix::TandrixLoader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    TandrixLoader::ManualProxy proxy = TandrixLoader::parseManualProxy(text);
    if (proxy.host) {
        fuzzsupport::check(!proxy.host->empty(), "an empty host is taken");
        fuzzsupport::check(text.find(*proxy.host) != std::string::npos, "the host is not part of the text");
        fuzzsupport::check(proxy.host->find_first_of("; \t") == std::string::npos, "the host holds a separator");
    } else {
        fuzzsupport::check(!proxy.port, "a port without a host");
    }
    if (proxy.port) {
        const std::string& port = *proxy.port;
        fuzzsupport::check(!port.empty() && port.size() <= 5 &&
                               port.find_first_not_of("0123456789") == std::string::npos,
                           "a port that is no number", port);
        const int value = std::stoi(port);
        fuzzsupport::check(value >= 1 && value <= 65535, "a port out of range", port);
    }
    return 0;
}
