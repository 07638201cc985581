#pragma once
// Text put into an HTML page (error pages, the configuration page): the five
// characters that could end an element or an attribute value become entities.

#include <string>
#include <string_view>

namespace platform {

class HtmlEscaping {
public:
    HtmlEscaping() = delete;
    // & < > " ' as "&amp;" "&lt;" "&gt;" "&quot;" "&#39;"; everything else as
    // it stands.
    static std::string escape(std::string_view text);
};

}  // namespace platform
