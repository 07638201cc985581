/*
 * Holds a request's parts as given and decodes its query parameters once, in the constructor,
 * keeping their order and duplicates.
 */
#include "tandrix/FilterRequest.h"

#include "platform/UrlEncoding.h"

#include <string_view>
#include <utility>

namespace tandrix {

FilterRequest::FilterRequest(std::string method, std::string requestUri, Pairs headers, std::string body)
    : method_(std::move(method)), requestUri_(std::move(requestUri)), headers_(std::move(headers)),
      body_(std::move(body)) {
    std::string_view uri(requestUri_);
    // The fragment is cut before the "?" is sought, so "/a#b?c=1" has no parameters.
    size_t hash = uri.find('#');
    if (hash != std::string_view::npos) uri = uri.substr(0, hash);
    size_t question = uri.find('?');
    if (question != std::string_view::npos) parameters_ = decodeQuery(std::string(uri.substr(question + 1)));
}

FilterRequest::Pairs FilterRequest::decodeQuery(const std::string& query) {
    Pairs pairs;
    std::string_view rest(query);
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view field = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        // Empty fields are skipped: "a=1&&b" gives a with "1" and b with an empty value.
        if (field.empty()) continue;
        // Fields are split before they are decoded, so an escaped "&" or "=" stays part of its
        // name or value. Only the first "=" divides: "k=a=b" gives k the value "a=b".
        size_t eq = field.find('=');
        // Form encoding: "+" is a blank.
        if (eq == std::string_view::npos)
            pairs.emplace_back(platform::UrlEncoding::decode(field, true), std::string());
        else
            pairs.emplace_back(platform::UrlEncoding::decode(field.substr(0, eq), true),
                               platform::UrlEncoding::decode(field.substr(eq + 1), true));
    }
    return pairs;
}

std::string FilterRequest::toString() const {
    std::string out = method_ + " " + requestUri_;
    for (const auto& [name, value] : headers_) out += "\n" + name + ": " + value;
    return out;
}

}  // namespace tandrix
