// The rules file is read at start and its patterns may come from a remote
// strategy document; requests come from the browser. Arbitrary rules text is
// loaded (failing only with the parse error), then decisions are made on
// arbitrary requests: they never fail, a disabled filter answers false, and
// no request is both to be handled and not to be handled.
//
// Input: the rules text, then "\n\n\n", then requests separated by "\n\n":
// a first line "METHOD URI", then "name: value" header lines.

#include "FuzzSupport.h"
#include "tandrix/FilterRequest.h"
#include "tandrix/PropertiesTandrixProxyFilter.h"
#include "util/AsyncPersistentProps.h"
#include "platform/Exception.h"

#include <string>
#include <string_view>
#include <vector>

using tandrix::FilterRequest;
using tandrix::PropertiesTandrixProxyFilter;

namespace {

FilterRequest parseRequest(std::string_view text) {
    std::string method = "GET", uri;
    FilterRequest::Pairs headers;
    bool first = true;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (first) {
            first = false;
            size_t blank = line.find(' ');
            if (blank == std::string_view::npos) {
                uri = std::string(line);
            } else {
                method = std::string(line.substr(0, blank));
                uri = std::string(line.substr(blank + 1));
            }
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            headers.emplace_back(std::string(line), "");
        else
            headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
    }
    return FilterRequest(method, uri, headers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find("\n\n\n");
    std::string_view rulesText = input.substr(0, split);
    std::string_view requestsText = split == std::string_view::npos ? std::string_view() : input.substr(split + 3);

    PropertiesTandrixProxyFilter::Table table;
    try {
        util::AsyncPersistentProps::parse(rulesText, table);
    } catch (const platform::IllegalArgumentException&) {
        return 0;  // a malformed \u escape: no rules file at all
    }
    PropertiesTandrixProxyFilter filter;
    bool badPattern = false;
    try {
        filter.load(table);
    } catch (const platform::ParseException& e) {
        std::string message = e.what();
        badPattern = message.rfind("bad regular expression: ", 0) == 0;
        fuzzsupport::check(badPattern || message.rfind("Key/Value list length mismatch: ", 0) == 0,
                           "unexpected load failure", message);
    }
    fuzzsupport::check(filter.isDisabled() == badPattern, "disabled state differs from the failure");

    std::vector<FilterRequest> requests;
    while (!requestsText.empty() && requests.size() < 8) {
        size_t end = requestsText.find("\n\n");
        requests.push_back(parseRequest(requestsText.substr(0, end)));
        requestsText = end == std::string_view::npos ? std::string_view() : requestsText.substr(end + 2);
    }
    if (requests.empty()) requests.push_back(FilterRequest("GET", "http://vrell.example.com/a?x=1", {}));

    for (const auto& request : requests) {
        bool handle = filter.shouldHandle(request, nullptr);
        bool notHandle = filter.mustNotHandle(request, nullptr);
        bool vrell = filter.shouldVrell(request, nullptr);
        bool notVrell = filter.mustNotVrell(request, nullptr);
        fuzzsupport::check(!(handle && notHandle), "handled and not handled");
        fuzzsupport::check(!(vrell && notVrell), "vrell and not vrell");
        if (badPattern) fuzzsupport::check(!handle && !notHandle && !vrell && !notVrell, "disabled filter answered");
        if (request.getMethod() != "GET" && request.getMethod() != "HEAD")
            fuzzsupport::check(!handle && !vrell, "handled a method other than GET or HEAD");
    }
    return 0;
}
