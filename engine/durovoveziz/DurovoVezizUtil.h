#pragma once
// Class-wide helpers of the cache: the metadata lookup, the active-URN
// lookup, metadata links, range constraining, file-entry unwrapping, rate
// parsing, and the texts the cache connection answers with.
//
// The store lookups hold the store's own monitor (the one the store takes
// for its updates) around each step, so that a lookup and the store's own
// changes never interleave.

#include "util/RangeSet.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {
class EndToEndHeaders;
}

namespace store {
class FileEntry;
class FileStore;
template <typename V>
class ObjectStore;
}  // namespace store

namespace durovoveziz {

class Metadata;

class DurovoVezizUtil {
public:
    DurovoVezizUtil() = delete;

    // The rate recorded under name in a URL's annotations (name -> values,
    // least recent first): the last value read as a decimal number. 0 when
    // there is no value, and when the value is not a finite decimal number
    // (logged at debug level "Caught exception parsing rate string " + value).
    static double getRate(const std::map<std::string, std::vector<std::string>>& params, const std::string& name);

    using MetadataObjectStore = store::ObjectStore<const net::EndToEndHeaders>;

    // The stored headers of the uri with their entry record, or none. The
    // read counts one access; the lookup is logged in the context's
    // "CacheQuery" category ("MetaData hit" / "MetaData miss") when the store
    // knows its context. A record that cannot be read is removed (warning
    // "Caught IOException on read, removing entry :uri=" + uri) and none is
    // returned.
    static std::shared_ptr<Metadata> getMetadata(const std::string& uri,
                                                 const std::shared_ptr<MetadataObjectStore>& store);
    // The first of the metadata's X-Content-URN values that the file store
    // holds, or none. A value whose check fails is removed from the file
    // store and the next one is tried.
    static std::optional<std::string> findActiveUrn(const std::shared_ptr<store::FileStore>& fileStore,
                                                    const std::shared_ptr<Metadata>& metadata);
    // The entry of the first of the headers' X-Content-URN values that the
    // file store holds, or none; a value whose record cannot be read is
    // removed as above. No monitor is held between the look-ups: the store
    // holds its own for each, so readers do not wait for one another. With
    // foundUrn the value that gave the entry is written there.
    static std::shared_ptr<store::FileEntry> findActiveEntry(const std::shared_ptr<store::FileStore>& fileStore,
                                                             const net::EndToEndHeaders& headers,
                                                             std::string* foundUrn = nullptr);
    // Makes newKey a further key of existingUri's entry; false when there is
    // no such entry. The store's failures pass on.
    static bool link(const std::shared_ptr<MetadataObjectStore>& store, const std::string& existingUri,
                     const std::string& newKey);
    // Every range in absolute positions within a file of that size (suffix
    // and open ranges resolved, ranges beyond the file dropped). An unknown
    // size (-1) gives an empty set (warning "Attempt to constrain range set
    // using unknown file size").
    static util::RangeSet constrainRangesToFileSize(const util::RangeSet& ranges, int64_t fileSize);
    // The innermost entry below file-entry decorators, stopping at an entry
    // over a shared file; none for none.
    static std::shared_ptr<store::FileEntry> drillToTargetFileEntry(std::shared_ptr<store::FileEntry> entry);
    // The URL text before its first "#" (cut where it lies: a text handed
    // over is not copied).
    static std::string normalizeUri(std::string uri);

    // A reason phrase safe for a status line: control characters (CR, LF,
    // TAB and the rest) are left out.
    static std::string toReasonPhrase(std::string_view text);
    // Text for an HTML page: & < > " ' escaped.
    static std::string escapeHtml(std::string_view text);
};

}  // namespace durovoveziz
