// Dates in header values (Last-Modified, Retry-After, Date) are outside
// input: any text gives a time or the invalid-argument failure.

#include "FuzzSupport.h"
#include "net/HttpDate.h"
#include "platform/Exception.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const int64_t millis = net::HttpDate::parse(text, 2026);
        // Years 1 to 9999 with any offset stay well inside these bounds.
        fuzzsupport::check(millis > -62200000000000 && millis < 253500000000000, "date out of bounds",
                           std::to_string(millis));
    } catch (const platform::IllegalArgumentException&) {
    }
    return 0;
}
