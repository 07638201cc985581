#include "durovoveziz/DurovoVezizUtil.h"

#include "durovoveziz/StoreLock.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/MetadataImpl.h"
#include "durovoveziz/MetadataStore.h"
#include "durovoveziz/RafFileEntry.h"
#include "net/EndToEndHeaders.h"
#include "net/HttpHeadersParser.h"
#include "platform/Exception.h"
#include "platform/HtmlEscaping.h"
#include "platform/Logging.h"
#include "store/AbstractObjectStore.h"
#include "store/FileStore.h"
#include "store/FilterFileEntry.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <typeinfo>
#include <variant>

namespace durovoveziz {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.DurovoVezizUtil");
    return log;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number: blanks and control characters around it, an optional
// sign, digits with an optional fraction (or a fraction alone), an optional
// exponent and an optional "d"/"f" type letter. Hexadecimal forms, NaN and
// infinities are refused, and so is a value beyond the range of a double
// (too large or too small: either way no usable rate).
std::optional<double> parseDecimal(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
    // One type letter at most is dropped: "1.5f" becomes "1.5", while "1.5fd" keeps its f and
    // fails the check that the whole text was scanned.
    if (!text.empty() && (text.back() == 'd' || text.back() == 'D' || text.back() == 'f' || text.back() == 'F'))
        text.remove_suffix(1);
    bool negative = false;
    // std::from_chars accepts no leading plus, so the sign is taken off here and applied to the
    // result. A second sign, as in "+-5", is left in the text and refused for want of digits.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    size_t i = 0, digits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    }
    // Digits on either side of the point count together, so "5." and ".5" go on while "." and "e5"
    // stop here.
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exponentDigits = 0;
        while (i < text.size() && isDigit(text[i])) ++i, ++exponentDigits;
        // An exponent mark needs digits of its own: "2e" and "2e+" are refused, not read as 2.
        if (exponentDigits == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    double value = 0;
    // The scan above has already fixed the accepted form. Without it from_chars would also take
    // "inf" and "nan".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // A value such as "1e999" has the right form but is reported as out of range, and so gives no
    // value.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

}  // namespace

double DurovoVezizUtil::getRate(const std::map<std::string, std::vector<std::string>>& params, const std::string& name) {
    auto it = params.find(name);
    // Only the last value is tried: for "1" followed by "x" the result is 0, with no fall back to
    // the 1.
    if (it == params.end() || it->second.empty()) return 0.0;
    const std::string& text = it->second.back();
    if (auto value = parseDecimal(text)) return *value;
    LOG4CXX_DEBUG(logger(), "Caught exception parsing rate string " << text);
    return 0.0;
}

namespace {

// The context's own store, known by its exact type: the cast down from the
// virtual base would walk the class graph on every metadata look-up. The
// whole object of that exact type is a MetadataStore, so the pointer to it
// converts as it is.
MetadataStore* asMetadataStore(DurovoVezizUtil::MetadataObjectStore* store) {
    if (typeid(*store) == typeid(MetadataStore)) return static_cast<MetadataStore*>(dynamic_cast<void*>(store));
    return dynamic_cast<MetadataStore*>(store);
}

}  // namespace

std::shared_ptr<Metadata> DurovoVezizUtil::getMetadata(const std::string& uri,
                                                       const std::shared_ptr<MetadataObjectStore>& store) {
    if (!store) throw platform::NullPointerException("metadata store");
    try {
        // One hold of the store's monitor for the whole look-up (every
        // reader of the cache passes here); the log line comes after it.
        std::shared_ptr<const net::EndToEndHeaders> headers;
        std::shared_ptr<const store::ObjectStoreEntry> entry;
        std::shared_ptr<DurovoVezizContext> context;
        {
            StoreLock sync(store.get());
            // One look-up gives the headers and their record.
            std::tie(headers, entry) = store->getWithEntry(uri);
            if (auto* metadataStore = asMetadataStore(store.get())) context = metadataStore->getContext();
        }
        if (context) context->logCacheQuery("MetaData", uri, headers != nullptr);
        if (!headers || !entry) return nullptr;
        return std::make_shared<MetadataImpl>(headers, entry);
    } catch (const platform::IOException& e) {
        LOG4CXX_WARN(logger(), "Caught IOException on read, removing entry :uri=" << uri << ": " << e.what());
        try {
            StoreLock sync(store.get());
            store->remove(uri, false);
        } catch (const std::exception& removal) {
            LOG4CXX_WARN(logger(), "Caught exception on remove :" << removal.what());
        }
        return nullptr;
    }
}

namespace {

// A stored URN whose record cannot be read is of no use to any reader.
void removeUnreadable(const std::shared_ptr<store::FileStore>& fileStore, const std::string& urn,
                      const net::EndToEndHeaders& headers, const platform::IOException& e) {
    LOG4CXX_WARN(logger(), "Caught Exception on read, removing entry : urn=" << urn << ", headers="
                                                                             << headers.toString() << ": " << e.what());
    // A failing removal is logged and swallowed, so that the loops in findActiveUrn and
    // findActiveEntry can go on to the next URN.
    try {
        StoreLock sync(static_cast<store::ObjectStore<store::FileEntry>*>(fileStore.get()));
        fileStore->remove(urn, false);
    } catch (const std::exception& removal) {
        LOG4CXX_WARN(logger(), "Caught exception on remove :" << removal.what());
    }
}

}  // namespace

std::optional<std::string> DurovoVezizUtil::findActiveUrn(const std::shared_ptr<store::FileStore>& fileStore,
                                                          const std::shared_ptr<Metadata>& metadata) {
    // Absent arguments and metadata without headers count as "nothing active", not as an error.
    if (!fileStore || !metadata || !metadata->getHeaders()) return std::nullopt;
    const auto& headers = *metadata->getHeaders();
    auto values = headers.getHeaders(std::string("X-Content-URN"));
    if (!values) return std::nullopt;
    for (const std::string& urn : *values) {
        try {
            // The lock is taken afresh for each URN and inside the try, so it is released before
            // the handler removes a bad record. Once it is released the entry may go away, so a
            // caller must still cope with a URN that no longer leads to one.
            StoreLock sync(static_cast<store::ObjectStore<store::FileEntry>*>(fileStore.get()));
            if (fileStore->containsKey(urn)) return urn;
        } catch (const platform::IOException& e) {
            removeUnreadable(fileStore, urn, headers, e);
        }
    }
    return std::nullopt;
}

std::shared_ptr<store::FileEntry> DurovoVezizUtil::findActiveEntry(const std::shared_ptr<store::FileStore>& fileStore,
                                                                   const net::EndToEndHeaders& headers,
                                                                   std::string* foundUrn) {
    if (!fileStore) return nullptr;
    // The stored header set never changes: its list is read in place.
    static const std::string name("X-Content-URN");
    const std::vector<std::string>* values = headers.lookupHeaders(name);
    if (!values) return nullptr;
    for (const std::string& urn : *values) {
        try {
            // Test and fetch are one call here, unlike in findActiveUrn, so nothing can remove the
            // entry between the two.
            if (auto entry = fileStore->getFileEntry(urn)) {
                // Written only on a hit; otherwise the caller's string keeps its former content.
                if (foundUrn) *foundUrn = urn;
                return entry;
            }
        } catch (const platform::IOException& e) {
            removeUnreadable(fileStore, urn, headers, e);
        }
    }
    return nullptr;
}

bool DurovoVezizUtil::link(const std::shared_ptr<MetadataObjectStore>& store, const std::string& existingUri,
                           const std::string& newKey) {
    if (!store) throw platform::NullPointerException("metadata store");
    return store->link(existingUri, newKey) != nullptr;
}

util::RangeSet DurovoVezizUtil::constrainRangesToFileSize(const util::RangeSet& ranges, int64_t fileSize) {
    util::RangeSet result;
    if (fileSize == -1) {
        LOG4CXX_WARN(logger(), "Attempt to constrain range set using unknown file size");
        return result;
    }
    for (const util::Range& range : ranges) {
        // A range for which applyFileSize gives no value is left out and the others are kept, so
        // the result can be empty for a known size too.
        if (auto applied = net::HttpHeadersParser::applyFileSize(range, fileSize)) result.add(*applied);
    }
    return result;
}

std::shared_ptr<store::FileEntry> DurovoVezizUtil::drillToTargetFileEntry(std::shared_ptr<store::FileEntry> entry) {
    while (entry) {
        // A stored file's entry is a RafFileEntry itself: known by its exact
        // type without walking the class graph twice.
        if (typeid(*entry) == typeid(RafFileEntry)) break;
        auto* filter = dynamic_cast<store::FilterFileEntry*>(entry.get());
        if (!filter || dynamic_cast<RafFileEntry*>(entry.get())) break;
        entry = filter->getTarget();
    }
    return entry;
}

std::string DurovoVezizUtil::normalizeUri(std::string uri) {
    if (const size_t hash = uri.find('#'); hash != std::string::npos) uri.resize(hash);
    return uri;
}

std::string DurovoVezizUtil::toReasonPhrase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20. The cast
        // keeps them, so UTF-8 text survives. Nothing replaces a dropped character: "Not", CR, LF,
        // "Found" becomes "NotFound".
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) continue;
        out.push_back(c);
    }
    return out;
}

std::string DurovoVezizUtil::escapeHtml(std::string_view text) { return platform::HtmlEscaping::escape(text); }

}  // namespace durovoveziz
