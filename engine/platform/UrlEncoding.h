#pragma once
// Percent escapes of URL texts (RFC 3986) and of form-encoded query strings.

#include <string>
#include <string_view>

namespace platform {

class UrlEncoding {
public:
    UrlEncoding() = delete;
    // Replaces each "%XX" (two hexadecimal digits) by its byte; with
    // plusAsSpace also "+" by a blank (query strings). A "%" that is not
    // followed by two hexadecimal digits stays as it is.
    static std::string decode(std::string_view text, bool plusAsSpace = false);
    // Escapes every byte but unreserved characters (letters, digits, "-",
    // ".", "_", "~") and those listed in keep.
    static std::string encode(std::string_view text, std::string_view keep = "");
};

}  // namespace platform
