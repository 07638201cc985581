/*
 * Splits response text at the first blank line, reads the status line and headers from the part
 * before it, and takes the part after it as the body. The headers are parsed first because
 * Transfer-Encoding decides whether the body is copied as it stands or joined from chunks. Header
 * lookups go through one name comparison that ignores ASCII case, and parse() uses the same lookup
 * as the tests. Parsing is lenient about text that ends early: what was read up to that point is
 * kept.
 */
#pragma once
// A raw HTTP/1.1 response as a proxy test reads it off the socket, taken
// apart: status, reason, header lines in order and the body (chunks
// joined).

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpAnswer {
    int status = -1;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Folds only A to Z, independent of the locale, so "content-length" equals "Content-Length"
    // while other bytes must match exactly.
    static bool sameName(const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            char x = a[i], y = b[i];
            if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
            if (x != y) return false;
        }
        return true;
    }

    // Repeated headers are kept apart, in the order they arrived, so a test can count duplicates.
    std::vector<std::string> values(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& [n, v] : headers)
            if (sameName(n, name)) out.push_back(v);
        return out;
    }
    // The first value when the name is repeated; nullopt means absent, which differs from a header
    // present with an empty value.
    std::optional<std::string> header(const std::string& name) const {
        auto all = values(name);
        if (all.empty()) return std::nullopt;
        return all.front();
    }

    // An empty answer (status -1) when the text holds no head.
    static HttpAnswer parse(const std::string& raw) {
        HttpAnswer a;
        const size_t end = raw.find("\r\n\r\n");
        // Both the blank line and the leading "HTTP/" are required before anything is filled in.
        if (end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return a;
        const std::string head = raw.substr(0, end);
        size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        const size_t sp = statusLine.find(' ');
        if (sp == std::string::npos) return a;
        // In "HTTP/1.1 404 Not Found" the space is at 8, so the code is read from 9 to 11 and the
        // reason starts at 13. std::stoi throws when no number stands there.
        a.status = std::stoi(statusLine.substr(sp + 1, 3));
        if (statusLine.size() > sp + 5) a.reason = statusLine.substr(sp + 5);
        // The head was cut before its last line break, so the final header line finds no "\r\n"
        // and ends the loop; a head with only a status line never enters it.
        while (lineEnd != std::string::npos) {
            const size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const size_t colon = line.find(':');
            // lineEnd has already moved on, so skipping a line without a colon can't loop forever.
            if (colon == std::string::npos) continue;
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            a.headers.emplace_back(line.substr(0, colon), line.substr(v));
        }
        std::string rest = raw.substr(end + 4);
        bool chunked = false;
        for (const auto& te : a.values("Transfer-Encoding"))
            if (te.find("chunked") != std::string::npos) chunked = true;
        if (!chunked) {
            a.body = std::move(rest);
            return a;
        }
        size_t at = 0;
        while (at < rest.size()) {
            const size_t eol = rest.find("\r\n", at);
            if (eol == std::string::npos) break;
            // The size is hexadecimal and std::stoul stops at the first other character, so
            // "1a;name=x" gives 26 and a chunk extension is ignored.
            const size_t size = std::stoul(rest.substr(at, eol - at), nullptr, 16);
            if (size == 0) break;
            // append stops at the end of rest, so a chunk cut short adds the bytes that did
            // arrive.
            a.body.append(rest, eol + 2, size);
            // Steps over the data and its line break. For "5\r\nhello\r\n0\r\n\r\n" eol is 1, the
            // data starts at 3 and at becomes 10, the "0" that ends the body.
            at = eol + 2 + size + 2;
        }
        return a;
    }
};

}  // namespace testsupport
