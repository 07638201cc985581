/*
 * Converts a lease request between its fields and a line-based wire form. The constructor rejects
 * values that would break the line structure, writeExternal() builds the whole text before sending
 * it, and readExternal() parses into locals before touching the fields. Fields are found by their
 * position in the text, so the order of lines must be the same in writer and reader.
 */
#include "mesh/LeaseRequest.h"

#include "platform/AsciiLineReader.h"
#include "platform/Exception.h"
#include "platform/Numbers.h"
#include "platform/Utf16.h"

namespace mesh {

namespace {

// Our UTF-8 text as US-ASCII: one "?" per character outside it (a character
// above U+FFFF is one character, not two units).
void appendAscii(std::string& out, std::string_view text) {
    // Decoding first makes the replacement count per character, not per byte: a two-byte "é" is
    // one unit and gives one "?".
    const std::u16string units = platform::Utf16::fromUtf8(text);
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u < 0x80) {
            out.push_back(static_cast<char>(u));
            continue;
        }
        out.push_back('?');
        // Skips the low half of a surrogate pair: U+1F600 is D83D DE00 and gives one "?". An
        // unpaired high half also gives one, and the unit after it is then examined by itself.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            ++i;
        }
    }
}

// Characters up to U+0020 off both ends.
std::string_view trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
    // Text of nothing but blanks leaves b equal to e, so the result is an empty view. The view
    // points into the caller's text and must not outlive it.
    return s.substr(b, e - b);
}

// The value as it can stand in a message: line breaks shown, not taken.
std::string shown(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

bool LeaseRequest::isWritableResource(std::string_view resource) {
    // Uses the same trim() as readExternal(), so both agree on what counts as blank.
    return resource.find_first_of("\r\n") == std::string_view::npos && !trim(resource).empty();
}

LeaseRequest::LeaseRequest(std::optional<std::string> n2rBase, int64_t requestedDuration,
                           std::set<std::string> resources)
    : n2rBase_(std::move(n2rBase)), requestedDuration_(requestedDuration), resources_(std::move(resources)) {
    // Each value is one line of the wire form: a line break in one would be
    // read as the next field or resource, and a blank resource as the end of
    // the list.
    if (n2rBase_ && n2rBase_->find_first_of("\r\n") != std::string::npos)
        throw platform::IllegalArgumentException("A LeaseRequest's n2rBase must not contain CR or LF: " +
                                                 shown(*n2rBase_));
    for (const std::string& resource : resources_) {
        if (!isWritableResource(resource))
            throw platform::IllegalArgumentException(
                "A LeaseRequest's resource must be one line that is not blank: \"" + shown(resource) + "\"");
    }
}

void LeaseRequest::writeExternal(platform::OutputStream& out) const {
    std::string text;
    // An absent base still takes up its line, because the reader expects the duration on the
    // second one.
    appendAscii(text, n2rBase_ ? *n2rBase_ : std::string("null"));
    text += "\r\n";
    text += std::to_string(requestedDuration_);
    text += "\r\n";
    // The set iterates in sorted order, so the output does not depend on insertion order: no base,
    // 60000 and {"b", "a"} give "null", "60000", "a", "b", each followed by CR LF.
    for (const std::string& resource : resources_) {
        appendAscii(text, resource);
        text += "\r\n";
    }
    out.write(reinterpret_cast<const uint8_t*>(text.data()), 0, static_cast<int32_t>(text.size()));
    out.flush();
}

void LeaseRequest::readExternal(platform::InputStream& in) {
    platform::AsciiLineReader reader(in);
    std::optional<std::string> base = reader.readLine();
    if (!base) throw platform::IOException("Premature end of LeaseRequest: n2rBase line missing.");
    const std::optional<std::string> durationLine = reader.readLine();
    if (!durationLine) throw platform::IOException("Premature end of LeaseRequest: duration line missing.");
    const std::optional<int64_t> duration = platform::Numbers::parseLong(*durationLine);
    if (!duration) throw platform::IOException("Corrupt LeaseRequest: duration line non-numeric.");
    std::set<std::string> resources;
    while (std::optional<std::string> line = reader.readLine()) {
        // The view refers to line, which lives for this pass only; emplace copies it into the set.
        // Lines that differ only in outer blanks collapse into one resource.
        const std::string_view trimmed = trim(*line);
        if (trimmed.empty()) break;
        resources.emplace(trimmed);
    }
    // Assigned only after all reading has succeeded, so an exception above leaves the request as
    // it was.
    n2rBase_ = std::move(base);
    requestedDuration_ = *duration;
    resources_ = std::move(resources);
}

std::string LeaseRequest::toString() const {
    std::string text = "LeaseRequest[n2rBase=" + (n2rBase_ ? *n2rBase_ : std::string("null")) +
                       ",duration=" + std::to_string(requestedDuration_) + ",resources=[";
    bool first = true;
    for (const std::string& resource : resources_) {
        if (!first) text += ", ";
        text += resource;
        first = false;
    }
    return text + "]]";
}

}  // namespace mesh
