// URLs that pages hand the engine carry annotations and the "vrell." host
// mark. On any text: taking the annotations off leaves none behind and gives
// what the pattern itself gives; the host-mark operations either work
// consistently or fail with the parse error, and split the text as the
// pattern does.

#include "FuzzSupport.h"
#include "tandrix/util/TandrixUtil.h"
#include "platform/Exception.h"

#include <boost/regex.hpp>

#include <string>

using tandrix::util::TandrixUtil;

namespace {

// Does the extraction the slow way, as a yardstick for extractTandrixParams: each round takes out
// one match and searches again from the beginning, so an annotation that only forms once its
// neighbour is gone is found too. A name that occurs twice collects both values, in the order
// found.
std::string extractByPattern(const std::string& url, TandrixUtil::Params& params) {
    static const boost::regex pattern(TandrixUtil::VRELL_PARAM_PAT, boost::regex::perl);
    std::string text = url;
    boost::smatch m;
    while (boost::regex_search(text, m, pattern)) {
        params[m[1].str()].push_back(m[2].str());
        // The offsets are worked out before text is assigned, because the match holds iterators
        // into it that the assignment invalidates.
        size_t at = static_cast<size_t>(m[0].first - text.cbegin());
        size_t length = static_cast<size_t>(m[0].second - m[0].first);
        // The first character of the match stays: a match at offset 10 of length 7 keeps
        // characters 0 to 10 and goes on at 17.
        text = text.substr(0, at + 1) + text.substr(at + length);
    }
    // One trailing separator goes, and only when something was taken out; a URL that arrived
    // ending in '?' without annotations keeps it.
    if (text != url && !text.empty() && (text.back() == '&' || text.back() == '?')) text.pop_back();
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    static const boost::regex annotation(TandrixUtil::VRELL_PARAM_PAT, boost::regex::perl);
    TandrixUtil::Params params;
    std::string cleaned = TandrixUtil::extractTandrixParams(text, params);
    fuzzsupport::check(!boost::regex_search(cleaned, annotation), "annotation left in", cleaned);
    fuzzsupport::check(cleaned.size() <= text.size(), "extraction grew the text");
    TandrixUtil::Params slowParams;
    fuzzsupport::check(extractByPattern(text, slowParams) == cleaned, "extraction differs from the pattern's");
    fuzzsupport::check(slowParams == params, "annotations differ from the pattern's");
    if (params.empty()) fuzzsupport::check(cleaned == text, "text changed without annotations");

    static const boost::regex split(TandrixUtil::SCHEME_VRELL_DOMAIN_PAT, boost::regex::perl);
    boost::smatch m;
    // "^" at the start of the text only, as the scan has it.
    bool found = boost::regex_search(text, m, split, boost::match_default | boost::match_single_line);
    TandrixUtil::VrellSplit s;
    fuzzsupport::check(TandrixUtil::splitVrellHost(text, s) == found, "split differs from the pattern's");
    if (found) {
        fuzzsupport::check(s.scheme == m[1].str() && s.prefixed == m[2].matched && s.rest == m[3].str(),
                           "split parts differ from the pattern's");
    }

    const std::string expected = "Not parseable as a URL at all: " + text;
    try {
        std::string added = TandrixUtil::addVrellHost(text);
        std::string removed = TandrixUtil::removeVrellHost(text);
        bool prefixed = TandrixUtil::isVrellHostUri(text);
        fuzzsupport::check(found, "parsed what the pattern does not find");
        fuzzsupport::check(TandrixUtil::isVrellHostUri(added), "added prefix not seen");
        fuzzsupport::check(TandrixUtil::removeVrellHost(added) == removed, "remove after add differs");
        // Text that already has the mark must pass through adding unchanged, and text without it
        // through removing.
        fuzzsupport::check(prefixed ? added == text : removed == text, "unchanged text changed");
        // In both cases added has the mark and removed has not, so the sizes differ by the length
        // of "vrell."
        fuzzsupport::check(added.size() == removed.size() + 6, "prefix is not six characters");
    } catch (const platform::ParseException& e) {
        // Together with the check of found in the try block, this ties success to a pattern match:
        // neither may occur without the other.
        fuzzsupport::check(!found, "failed on what the pattern finds");
        fuzzsupport::check(e.getMessage() == expected, "wrong failure", e.getMessage());
    }
    return 0;
}
