/*
 * Keeps header pairs in the order given and, beside them, the values grouped by lower-cased name,
 * so that lookups by position and by name both read one store. Copies share that store until one
 * of them changes: adding and removing go through own(), which first separates a shared store.
 * toStream and fromStream turn a set into HTTP-like text and back. The parse functions fill a set
 * from a connection through forEachField and finish with getImmutable.
 */
#include "net/HttpHeadersImpl.h"

#include "io/CustomInputStream.h"
#include "io/CustomOutputStream.h"
#include "net/HttpDate.h"
#include "platform/AsciiLineReader.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/InputStream.h"
#include "platform/Logging.h"
#include "platform/OutputStream.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <unordered_set>
#include <utility>

namespace net {

namespace {

const io::QuasiExternalizableRegistry::Registrar<HttpHeadersImpl> registrar(HttpHeadersImpl::CLASS_NAME);

// The local static is created on the first call, exactly once even when several threads arrive
// together.
const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.net.HttpHeadersImpl");
    return log;
}

// Header names are ASCII; only A-Z change.
std::string toLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return lower;
}

// Whether the name, lower-cased as toLower does, is the lower-case text.
bool equalsLower(std::string_view name, std::string_view lower) {
    // Compares without building a lower-case copy, which spares the scan in Pairs::find an
    // allocation. The second argument must already be lower-case.
    if (name.size() != lower.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        if (c != lower[i]) return false;
    }
    return true;
}

// Removes leading and trailing characters at or below U+0020.
std::string_view trim(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
    return text.substr(begin, end - begin);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Owns a copy of the items, so a walk is not disturbed by later changes to the set it came from.
class ListIterator : public HttpHeaders::StringIterator {
public:
    explicit ListIterator(std::vector<std::string> items) : items_(std::move(items)) {}
    bool hasNext() override { return next_ < items_.size(); }
    std::string next() override {
        if (next_ >= items_.size()) throw platform::NoSuchElementException("Iterator");
        return items_[next_++];
    }
    void remove() override { throw platform::UnsupportedOperationException(); }

private:
    std::vector<std::string> items_;
    size_t next_ = 0;
};

// Appends UTF-8 text as US-ASCII: every character outside 7-bit ASCII becomes
// one "?", and CR and LF become blanks so that no text can end its line early.
// Bytes that are not well-formed UTF-8 count as one character each.
void appendAscii(std::string& out, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += (b == '\r' || b == '\n') ? ' ' : static_cast<char>(b);
            ++i;
            continue;
        }
        // The lead byte gives the length of the sequence; bytes that cannot start one count as
        // length 1. The two bytes C3 A9 therefore become a single "?".
        size_t length = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
        if (i + length > text.size()) length = 1;
        for (size_t k = 1; k < length; ++k) {
            // After a wrong continuation byte only the lead byte is consumed, so the next byte is
            // judged on its own: C3 41 becomes "?A".
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                length = 1;
                break;
            }
        }
        out += '?';
        i += length;
    }
}

// The pieces are views into the matched line and hold only as long as that line is neither changed
// nor destroyed.
struct StatusLine {
    std::string_view major;
    std::string_view minor;
    std::string_view code;
    std::string_view message;
};

size_t digitRun(std::string_view text, size_t pos) {
    size_t end = pos;
    while (end < text.size() && isDigit(text[end])) ++end;
    return end;
}

// RESPONSE_RE. Every piece of the pattern is followed by a character it
// cannot take, so a single forward pass decides the match.
std::optional<StatusLine> matchResponse(std::string_view line) {
    constexpr std::string_view prefix = "HTTP/";
    if (!line.starts_with(prefix)) return std::nullopt;
    StatusLine status;
    size_t pos = prefix.size();
    size_t end = digitRun(line, pos);
    // At least one digit and then a dot are required. "HTTP/1.1 200 OK" splits into major 1, minor
    // 1, code 200 and message OK.
    if (end == pos || end >= line.size() || line[end] != '.') return std::nullopt;
    status.major = line.substr(pos, end - pos);
    pos = end + 1;
    end = digitRun(line, pos);
    if (end == pos) return std::nullopt;
    status.minor = line.substr(pos, end - pos);
    pos = end;
    if (pos >= line.size() || !isBlank(line[pos])) return std::nullopt;
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    // The length is tested first, so that the three digit checks stay inside the line.
    if (pos + 3 > line.size() || !isDigit(line[pos]) || !isDigit(line[pos + 1]) || !isDigit(line[pos + 2]))
        return std::nullopt;
    status.code = line.substr(pos, 3);
    pos += 3;
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    status.message = line.substr(pos);
    return status;
}

bool isNameChar(char c) {
    // Made unsigned because char may be signed, and bytes from 0x80 up would then compare as
    // negative. Such bytes are refused in names.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return false;
    static constexpr std::string_view separators = "()<>@,;:\"/[]?={}";
    return separators.find(c) == std::string_view::npos;
}

// FIELD_RE: the name cannot hold blanks or the colon, so it is the longest
// run of name characters; the value is the rest after the colon without the
// spaces and tabs around it.
std::optional<std::pair<std::string_view, std::string_view>> matchField(std::string_view line) {
    size_t pos = 0;
    while (pos < line.size() && isNameChar(line[pos])) ++pos;
    if (pos == 0) return std::nullopt;
    const std::string_view name = line.substr(0, pos);
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    // Blanks between name and colon are tolerated, and only the first colon separates: "A : b:c "
    // gives the name A and the value b:c. The value may be empty.
    if (pos >= line.size() || line[pos] != ':') return std::nullopt;
    ++pos;
    while (pos < line.size() && isBlank(line[pos])) ++pos;
    size_t end = line.size();
    while (end > pos && isBlank(line[end - 1])) --end;
    return std::make_pair(name, line.substr(pos, end - pos));
}

int32_t parseVersionNumber(std::string_view digits) {
    int32_t value = 0;
    // matchResponse passes digits only, so what fails here is a number too large for int32_t.
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
        throw platform::IOException(
            "Unable to parse HTTP version",
            std::make_exception_ptr(platform::NumberFormatException("For input string: \"" + std::string(digits) + "\"")));
    }
    return value;
}

void writeAll(platform::OutputStream& out, const std::string& bytes) {
    // write() takes its length as int32_t, so longer text goes out in pieces that fit.
    constexpr size_t chunk = static_cast<size_t>(std::numeric_limits<int32_t>::max());
    for (size_t pos = 0; pos < bytes.size(); pos += chunk) {
        const size_t n = std::min(chunk, bytes.size() - pos);
        out.write(reinterpret_cast<const uint8_t*>(bytes.data() + pos), 0, static_cast<int32_t>(n));
    }
}

}  // namespace

// ---- construction and copies ----

HttpHeadersImpl::HttpHeadersImpl() = default;

HttpHeadersImpl::HttpHeadersImpl(int32_t code, const std::optional<std::string>& message,
                                 const std::optional<std::string>& method)
    : code_(code), message_(message), method_(method) {}

// Copies through the public interface, for sets of any implementation. The pairs are added one at
// a time, so nothing is shared with the other set.
HttpHeadersImpl::HttpHeadersImpl(const HttpHeaders& other) {
    // Within a constructor these reach this class's own setters.
    setResponseCode(other.getResponseCode());
    setResponseMessage(other.getResponseMessage());
    setRequestMethod(other.getRequestMethod());
    addHeaders(other);
}

// Shares the pair store instead of copying it, which makes copies cheap. Both sides are marked as
// sharing, so whichever changes first takes its own copy in own() and the other keeps what it had.
HttpHeadersImpl::HttpHeadersImpl(const HttpHeadersImpl& other)
    : HttpHeaders(other),
      io::QuasiExternalizable(other),
      code_(other.code_),
      pairs_(other.pairs_),
      message_(other.message_),
      method_(other.method_) {
    if (pairs_) {
        shared_.store(true, std::memory_order_relaxed);
        // An immutable set never changes, so it needs no mark (and is not
        // written: other threads may be reading it).
        if (other.isModifiable()) other.shared_.store(true, std::memory_order_relaxed);
    }
}

HttpHeadersImpl& HttpHeadersImpl::operator=(const HttpHeadersImpl& other) {
    if (this != &other) {
        // Everything that may throw happens while building this copy; the moves that follow then
        // cannot leave a half-assigned set.
        HttpHeadersImpl copy(other);
        code_ = copy.code_;
        pairs_ = std::move(copy.pairs_);
        // The store still belongs to the other set as well, so the mark has to stay set even
        // though the local copy goes away.
        shared_.store(pairs_ != nullptr, std::memory_order_relaxed);
        message_ = std::move(copy.message_);
        method_ = std::move(copy.method_);
    }
    return *this;
}

std::shared_ptr<HttpHeadersImpl> HttpHeadersImpl::clone() const {
    return std::make_shared<HttpHeadersImpl>(*this);
}

std::shared_ptr<HttpHeaders> HttpHeadersImpl::getImmutable() const {
    // The new object shares this set's pairs through the copy constructor. Later changes here do
    // not show in it, because own() separates the stores first.
    return std::make_shared<ImmutableCopy>(*this);
}

// ---- adding and removing ----

void HttpHeadersImpl::checkModifiable() const {
    if (!isModifiable()) throw platform::UnsupportedOperationException();
}

void HttpHeadersImpl::addHeader(const std::string& name, const std::string& value) {
    addHeaderDirect(name, value, true);
}

void HttpHeadersImpl::addHeader(const std::string& name, const std::string& value, bool allowDuplicates) {
    addHeaderDirect(name, value, allowDuplicates);
}

// Returns the position in names, or names.size() when the name is absent. The index is used when
// it is filled; otherwise the few names are scanned.
size_t HttpHeadersImpl::Pairs::find(std::string_view name) const {
    if (!index.empty()) {
        const auto found = index.find(toLower(name));
        return found == index.end() ? names.size() : found->second;
    }
    for (size_t i = 0; i < names.size(); ++i)
        if (equalsLower(name, names[i].lower)) return i;
    return names.size();
}

// The index stays empty below INDEX_FROM names, and find() takes an empty index to mean "scan".
// Call this after anything that shifts positions in names.
void HttpHeadersImpl::Pairs::reindex() {
    index.clear();
    if (names.size() < INDEX_FROM) return;
    index.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) index.emplace(names[i].lower, i);
}

// Gives the pair store for writing. It creates the store on first use and copies it when it may be
// shared, so references taken from pairs_ before the call may no longer belong to this set.
HttpHeadersImpl::Pairs& HttpHeadersImpl::own() {
    if (!pairs_) {
        pairs_ = std::make_shared<Pairs>();
        // Most sets hold a handful of pairs: no regrowth for those.
        pairs_->keys.reserve(8);
        pairs_->vals.reserve(8);
        pairs_->names.reserve(8);
    } else if (shared_.load(std::memory_order_relaxed)) {
        // The mark says only that the store may be shared. If the other owner is already gone,
        // this makes one copy more than needed and nothing worse.
        pairs_ = std::make_shared<Pairs>(*pairs_);
    }
    shared_.store(false, std::memory_order_relaxed);
    return *pairs_;
}

void HttpHeadersImpl::addHeaderDirect(const std::string& name, const std::string& value, bool allowDuplicates) {
    checkModifiable();
    // Looked up before own(), so that a refused duplicate neither copies a shared store nor
    // creates anything. Names match in any letter case, values only exactly.
    if (!allowDuplicates && pairs_) {
        const size_t at = pairs_->find(name);
        if (at < pairs_->names.size()) {
            const ValueList& list = pairs_->names[at].values;
            if (std::find(list.begin(), list.end(), value) != list.end()) return;
        }
    }
    Pairs& pairs = own();
    size_t at = pairs.find(name);
    // A new name goes to the end of names, so at is already its position. A filled index gets the
    // entry; an empty one is built when the count reaches INDEX_FROM.
    if (at == pairs.names.size()) {
        pairs.names.push_back({toLower(name), {}});
        if (!pairs.index.empty()) {
            pairs.index.emplace(pairs.names.back().lower, at);
        } else if (pairs.names.size() == Pairs::INDEX_FROM) {
            pairs.reindex();
        }
    }
    // keys and vals run in parallel, one entry per pair, and the grouped values must receive the
    // same value. Updating only some of them would make lookups by position and by name disagree.
    pairs.keys.push_back(name);
    pairs.vals.push_back(value);
    pairs.names[at].values.push_back(value);
}

void HttpHeadersImpl::addHeaders(const HttpHeaders& other) { addHeaders(other, true); }

void HttpHeadersImpl::addHeaders(const HttpHeaders& other, bool allowDuplicates) {
    // Without this, adding a set to itself with duplicates allowed would lengthen the list with
    // each step and keep finding another pair.
    if (&other == this) return;
    for (int32_t i = 0;; ++i) {
        std::optional<std::string> name = other.getHeaderKey(i);
        if (!name) break;
        std::optional<std::string> value = other.getHeader(i);
        if (!value) throw platform::IllegalArgumentException("Null value specified.");
        // Goes past the virtual addHeader, so a subclass's override does not see these pairs;
        // checkModifiable still applies.
        addHeaderDirect(*name, *value, allowDuplicates);
        // Stops before ++i could overflow.
        if (i == std::numeric_limits<int32_t>::max()) break;
    }
}

void HttpHeadersImpl::removeHeader(const std::string& name) {
    checkModifiable();
    // An absent name returns before own(), so a shared store is not copied for nothing.
    if (!pairs_ || pairs_->find(name) == pairs_->names.size()) return;
    Pairs& pairs = own();
    const size_t at = pairs.find(name);
    // Taken out before the entry is erased, because the loop below still needs the lower-case
    // name.
    const std::string lower = std::move(pairs.names[at].lower);
    pairs.names.erase(pairs.names.begin() + static_cast<std::ptrdiff_t>(at));
    // Erasing moved later names down by one, so the stored positions are stale. The rebuild also
    // drops the index when the count falls below INDEX_FROM.
    if (!pairs.index.empty()) pairs.reindex();
    size_t kept = 0;
    // Closes the gaps in place and keeps the order. Removing "a" from A, B, a, C moves B to 0 and
    // C to 1, and the resize to 2 cuts off the rest.
    for (size_t i = 0; i < pairs.keys.size(); ++i) {
        if (equalsLower(pairs.keys[i], lower)) continue;
        if (kept != i) {
            pairs.keys[kept] = std::move(pairs.keys[i]);
            pairs.vals[kept] = std::move(pairs.vals[i]);
        }
        ++kept;
    }
    pairs.keys.resize(kept);
    pairs.vals.resize(kept);
}

void HttpHeadersImpl::setHeader(const std::string& name, const std::string& value) {
    // Removing first is what makes the new pair the only one of its name, and it puts the pair at
    // the end even if the name stood earlier.
    removeHeader(name);
    // Virtual, so that a subclass may drop the new pair.
    addHeader(name, value);
}

void HttpHeadersImpl::setRequestMethod(const std::optional<std::string>& method) { method_ = method; }
void HttpHeadersImpl::setResponseCode(int32_t code) { code_ = code; }
void HttpHeadersImpl::setResponseMessage(const std::optional<std::string>& message) { message_ = message; }

void HttpHeadersImpl::clearPairs() {
    // Only lets go of this set's reference; copies that share the store keep their pairs.
    pairs_.reset();
    shared_.store(false, std::memory_order_relaxed);
}

// ---- lookups ----

const HttpHeadersImpl::ValueList* HttpHeadersImpl::find(const std::string& name) const {
    if (!pairs_) return nullptr;
    const size_t at = pairs_->find(name);
    // The pointer leads into the pair store, and a later change to this set may invalidate it.
    return at < pairs_->names.size() ? &pairs_->names[at].values : nullptr;
}

bool HttpHeadersImpl::containsHeader(int32_t index) const {
    // The sign is tested before the cast, since a negative index would turn into a huge size_t.
    return pairs_ && index >= 0 && static_cast<size_t>(index) < pairs_->keys.size();
}

bool HttpHeadersImpl::containsHeader(const std::string& name) const { return find(name) != nullptr; }

std::optional<std::string> HttpHeadersImpl::getHeader(int32_t index) const {
    if (!containsHeader(index)) return std::nullopt;
    return pairs_->vals[static_cast<size_t>(index)];
}

std::optional<std::string> HttpHeadersImpl::getHeader(const std::string& name) const {
    const ValueList* list = find(name);
    if (list == nullptr || list->empty()) return std::nullopt;
    return list->back();
}

int64_t HttpHeadersImpl::getHeaderDate(const std::string& name) const {
    std::optional<std::string> value = getHeader(name);
    // Parsed dates are whole seconds times 1000, so -1 cannot be mistaken for one. Text that is no
    // date makes HttpDate::parse throw.
    if (!value) return -1;
    return HttpDate::parse(*value);
}

std::optional<std::string> HttpHeadersImpl::getHeaderKey(int32_t index) const {
    if (!containsHeader(index)) return std::nullopt;
    return pairs_->keys[static_cast<size_t>(index)];
}

HttpHeaders::HeaderMap HttpHeadersImpl::getHeaders() const {
    HeaderMap map;
    if (!pairs_) return map;
    // Walks the spellings as given, while the values come from the group shared by all spellings.
    // With "Tag: a" and "tag: b" the map holds both Tag and tag, each with a and b.
    for (const std::string& name : pairs_->keys)
        if (!map.contains(name)) map.emplace(name, pairs_->names[pairs_->find(name)].values);
    return map;
}

std::optional<std::vector<std::string>> HttpHeadersImpl::getHeaders(const std::string& name) const {
    const ValueList* list = find(name);
    if (list == nullptr) return std::nullopt;
    return *list;
}

// Hands out the stored list itself, null when the name is absent; it saves a copy but must not be
// kept across changes to the set.
const std::vector<std::string>* HttpHeadersImpl::lookupHeaders(const std::string& name) const { return find(name); }

std::unique_ptr<HttpHeaders::StringIterator> HttpHeadersImpl::headerKeys() const {
    std::vector<std::string> names;
    // Holds views into keys, which does not change during the walk. Names differing only in letter
    // case count as different here.
    std::unordered_set<std::string_view> seen;
    if (pairs_)
        for (const std::string& name : pairs_->keys)
            if (seen.insert(name).second) names.push_back(name);
    return std::make_unique<ListIterator>(std::move(names));
}

std::unique_ptr<HttpHeaders::StringIterator> HttpHeadersImpl::headers(const std::string& name) const {
    const ValueList* list = find(name);
    if (list == nullptr) return nullptr;
    return std::make_unique<ListIterator>(*list);
}

std::string HttpHeadersImpl::toString() const {
    std::string text = std::to_string(code_) + " " + message_.value_or("null") + "\n";
    if (pairs_)
        for (size_t i = 0; i < pairs_->keys.size(); ++i) text += pairs_->keys[i] + ": " + pairs_->vals[i] + "\n";
    return text;
}

// ---- the text form ----

void HttpHeadersImpl::toStream(platform::OutputStream& out) const {
    // A code read from "HTTP/1.1 099" is 99; written as "99" its status
    // line would no longer read back, so codes below 100 keep three digits.
    std::string code = std::to_string(code_);
    // A code of 7 has one digit, gets two zeros in front and is written as "007".
    if (code_ >= 0 && code_ < 100) code.insert(0, 3 - code.size(), '0');
    std::string bytes = "HTTP/1.1 " + code + " ";
    if (message_) appendAscii(bytes, *message_);
    bytes += "\r\n";
    for (size_t i = 0; pairs_ && i < pairs_->keys.size(); ++i) {
        appendAscii(bytes, pairs_->keys[i]);
        bytes += ": ";
        appendAscii(bytes, pairs_->vals[i]);
        bytes += "\r\n";
    }
    // The version marker is written as one more field and the empty line ends the text. fromStream
    // stops at that line and leaves the marker out of the set. The request method is not written.
    bytes += SERIALIZE_VERSION;
    bytes += ": 1.0\r\n\r\n";
    writeAll(out, bytes);
    out.flush();
}

void HttpHeadersImpl::fromStream(platform::InputStream& in) {
    // Checked before anything is cleared, so a set that refuses changes stays whole. From here on
    // the old contents are gone, even if reading fails later.
    checkModifiable();
    clearPairs();
    code_ = -1;
    message_.reset();
    // The text form carries no request method, so a set read back has this one.
    method_ = "GET";

    platform::AsciiLineReader reader(in);
    std::optional<std::string> line = reader.readLine();
    if (!line) throw platform::IOException("Premature end of serialized headers: response line missing.");
    std::optional<StatusLine> status = matchResponse(*line);
    if (!status) {
        throw platform::IOException("Header response line '" + *line + "' didn't match: " + std::string(RESPONSE_RE));
    }
    // Called only for the check: a version number that does not fit fails the read, and the value
    // itself is not used.
    parseVersionNumber(status->major);
    parseVersionNumber(status->minor);
    int32_t code = 0;
    auto [ptr, ec] = std::from_chars(status->code.data(), status->code.data() + status->code.size(), code);
    if (ec != std::errc() || ptr != status->code.data() + status->code.size())
        throw platform::IOException("Unable to parse response code");
    code_ = code;
    // Copied out because the view points into line, which the loop below overwrites. An empty
    // message counts as none.
    if (!status->message.empty()) message_ = std::string(status->message);

    // A field waits here until the next line shows whether it continues. Adding it at once would
    // lose the continuation.
    std::optional<std::pair<std::string, std::string>> pending;
    auto complete = [&] {
        // Virtual, so a subclass's addHeader sees each field that is read.
        if (pending && pending->first != SERIALIZE_VERSION) addHeader(pending->first, pending->second);
        pending.reset();
    };
    for (;;) {
        line = reader.readLine();
        // The end of the input is treated like the empty line. This test must come before
        // line->front(), which needs at least one character.
        if (!line || line->empty()) {
            complete();
            return;
        }
        // A line that starts with a blank continues the field before it: "A: x" followed by "  y"
        // gives "x y". Before the first field there is nothing to continue and the line is
        // dropped.
        if (isBlank(line->front())) {
            if (pending) {
                pending->second += ' ';
                pending->second += trim(*line);
            }
            continue;
        }
        complete();
        if (auto field = matchField(*line)) {
            pending.emplace(std::string(field->first), std::string(field->second));
        } else {
            // Logged first, because the next statement moves the text out of line. The whole line
            // is kept under UNPARSEABLE_LINE instead of being lost.
            LOG4CXX_DEBUG(logger(), "Unparseable stored header line: " << *line);
            pending.emplace(UNPARSEABLE_LINE, std::move(*line));
        }
    }
}

void HttpHeadersImpl::writeExternal(io::CustomOutputStream& out) const {
    toStream(out);
    out.flush();
}

void HttpHeadersImpl::readExternal(io::CustomInputStream& in) { fromStream(in); }

// ---- building from a connection ----

std::shared_ptr<HttpHeaders> HttpHeadersImpl::parse(platform::HttpURLConnection& connection) {
    auto headers = std::make_shared<HttpHeadersImpl>();
    // A first read may fail on a connection that is still settling; the
    // second failure counts.
    for (int attempt = 1;; ++attempt) {
        try {
            // Read into locals first, so that a failed attempt leaves headers untouched. Only an
            // IOException is tried again; after the second one a ParseException carries it as the
            // cause.
            const int32_t code = connection.getResponseCode();
            std::optional<std::string> message = connection.getResponseMessage();
            std::string method = connection.getRequestMethod();
            headers->code_ = code;
            headers->message_ = std::move(message);
            headers->method_ = std::move(method);
            break;
        } catch (const platform::IOException& e) {
            if (attempt == 2)
                throw platform::ParseException("Unable to get headers: " + e.getMessage(), -1, std::current_exception());
        }
    }
    forEachField(connection, [&](const std::string& name, const std::string& value) {
        headers->addHeaderDirect(name, value, true);
    });
    return headers->getImmutable();
}

std::shared_ptr<HttpHeaders> HttpHeadersImpl::parse(HttpHeaders& target, platform::HttpURLConnection& connection) {
    // Uses the target's own addHeader, so its rules decide what is kept. Response code, message
    // and method are not taken from the connection.
    forEachField(connection, [&](const std::string& name, const std::string& value) { target.addHeader(name, value); });
    return target.getImmutable();
}

void HttpHeadersImpl::forEachField(platform::HttpURLConnection& connection,
                                   const std::function<void(const std::string&, const std::string&)>& add) {
    // Walks the positions from 0 until name and value are both missing. A missing name alone does
    // not end the walk, while a name without a value is an error.
    for (int32_t i = 0;; ++i) {
        std::optional<std::string> name = connection.getHeaderFieldKey(i);
        std::optional<std::string> value = connection.getHeaderField(i);
        if (name) {
            if (!value) throw platform::IllegalArgumentException("Null value specified.");
            add(*name, *value);
        } else if (!value) {
            break;
        }
        // A value without a name is the status line.
        if (i == std::numeric_limits<int32_t>::max()) break;
    }
}

// ---- the immutable copy ----

HttpHeadersImpl::ImmutableCopy::ImmutableCopy(const HttpHeadersImpl& source) : HttpHeadersImpl(source) {}

// Refuses directly, without reaching the shared pair store.
void HttpHeadersImpl::ImmutableCopy::addHeader(const std::string&, const std::string&) {
    throw platform::UnsupportedOperationException();
}

std::shared_ptr<HttpHeaders> HttpHeadersImpl::ImmutableCopy::getImmutable() const {
    // Handing out this object cannot lead to a change: every change fails.
    if (auto self = weak_from_this().lock()) return std::const_pointer_cast<HttpHeaders>(self);
    return std::make_shared<ImmutableCopy>(*this);
}

void HttpHeadersImpl::ImmutableCopy::setHeader(const std::string&, const std::string&) {
    throw platform::UnsupportedOperationException();
}

// This and the two setters below need their own overrides, because the inherited ones assign
// without calling checkModifiable.
void HttpHeadersImpl::ImmutableCopy::setRequestMethod(const std::optional<std::string>&) {
    throw platform::UnsupportedOperationException();
}

void HttpHeadersImpl::ImmutableCopy::setResponseCode(int32_t) { throw platform::UnsupportedOperationException(); }

void HttpHeadersImpl::ImmutableCopy::setResponseMessage(const std::optional<std::string>&) {
    throw platform::UnsupportedOperationException();
}

// Refused as well, since a clone would be a plain, changeable set. A caller who wants one can
// construct an HttpHeadersImpl from this set.
std::shared_ptr<HttpHeadersImpl> HttpHeadersImpl::ImmutableCopy::clone() const {
    throw platform::UnsupportedOperationException();
}

}  // namespace net
