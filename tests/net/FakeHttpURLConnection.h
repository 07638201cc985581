/*
 * Answers every lookup from a vector in memory, so header code can be tested without a network.
 * The constructor puts the status line at index 0 and the given fields behind it; status code and
 * message then come from the base class, which works from that line. failStatusReads sets one
 * countdown that both status methods use up, so it has to be called before the read that is meant
 * to fail.
 */
#pragma once
// An HTTP connection whose response is a fixed list of header fields, for
// the header views and parsers. Field 0 is the status line; fields whose
// name or value is absent can be made on purpose.

#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/URL.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace headertest {

class FakeHttpURLConnection : public platform::HttpURLConnection {
public:
    using Field = std::pair<std::optional<std::string>, std::optional<std::string>>;

    FakeHttpURLConnection(std::string statusLine, std::vector<Field> fields)
        : platform::HttpURLConnection(platform::URL("http://127.0.0.1/")) {
        // Goes in first and without a name, because index 0 belongs to the status line.
        fields_.emplace_back(std::nullopt, std::move(statusLine));
        for (auto& field : fields) fields_.push_back(std::move(field));
    }

    // The next `count` status reads (code or message) fail with an I/O failure.
    void failStatusReads(int count) { statusFailures_ = count; }
    int statusReads() const { return statusReads_; }

    void connect() override { connected_ = true; }
    void disconnect() override {}
    bool usingProxy() override { return false; }

    int32_t getResponseCode() override {
        // Counts before a planned failure is thrown, so a failed read followed by a retry shows as
        // two.
        ++statusReads_;
        if (statusFailures_ > 0) {
            --statusFailures_;
            throw platform::IOException("connection reset");
        }
        return platform::HttpURLConnection::getResponseCode();
    }
    std::optional<std::string> getResponseMessage() override {
        if (statusFailures_ > 0) {
            --statusFailures_;
            throw platform::IOException("connection reset");
        }
        return platform::HttpURLConnection::getResponseMessage();
    }

    std::optional<std::string> getHeaderFieldKey(int32_t n) override {
        // An index out of range gives no value instead of throwing. A nameless field gives the
        // same answer, so a caller walking the list must look at the value too before taking it
        // for the end.
        if (n < 0 || static_cast<size_t>(n) >= fields_.size()) return std::nullopt;
        return fields_[static_cast<size_t>(n)].first;
    }
    std::optional<std::string> getHeaderField(int32_t n) override {
        if (n < 0 || static_cast<size_t>(n) >= fields_.size()) return std::nullopt;
        return fields_[static_cast<size_t>(n)].second;
    }
    std::optional<std::string> getHeaderField(const std::string& name) override {
        // The search runs through to the last match, so of two Connection fields the later value
        // is returned, or none if that later field has no value.
        std::optional<std::string> last;
        for (const auto& [key, value] : fields_)
            if (key && equalsIgnoreCase(*key, name)) last = value;
        return last;
    }
    platform::HeaderFieldMap getHeaderFields() override {
        platform::HeaderFieldMap map;
        // Leaves out the status line and fields that lack a name or a value. Values of a repeated
        // name are kept in order when its spelling is the same.
        for (const auto& [key, value] : fields_)
            if (key && value) map[*key].push_back(*value);
        return map;
    }

private:
    // Compares byte by byte. The casts matter because std::tolower is undefined for negative char
    // values.
    static bool equalsIgnoreCase(const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    }

    std::vector<Field> fields_;
    int statusFailures_ = 0;
    int statusReads_ = 0;
};

}  // namespace headertest
