#include "tandrix/FilterRequest.h"

#include <string_view>
#include <utility>

namespace tandrix {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

FilterRequest::FilterRequest(std::string method, std::string requestUri, Pairs headers, std::string body)
    : method_(std::move(method)), requestUri_(std::move(requestUri)), headers_(std::move(headers)),
      body_(std::move(body)) {
    std::string_view uri(requestUri_);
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
        if (field.empty()) continue;
        size_t eq = field.find('=');
        if (eq == std::string_view::npos)
            pairs.emplace_back(decode(field), std::string());
        else
            pairs.emplace_back(decode(field.substr(0, eq)), decode(field.substr(eq + 1)));
    }
    return pairs;
}

std::string FilterRequest::toString() const {
    std::string out = method_ + " " + requestUri_;
    for (const auto& [name, value] : headers_) out += "\n" + name + ": " + value;
    return out;
}

}  // namespace tandrix
