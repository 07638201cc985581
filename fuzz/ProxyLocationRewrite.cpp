// Redirect targets come from origins. Whatever the Location text, rewriting
// it either puts the "vrell." mark in front of the host of an absolute http
// URL (and then nothing else changes: taking the mark off again gives what
// taking it off the original gives) or leaves the text exactly as it was;
// it never fails, and never turns a valid header value into an invalid one.
//
// Input: the Location value.

#include "FuzzSupport.h"
#include "httpserver/HttpResponse.h"
#include "platform/Exception.h"
#include "tandrix/TandrixProxyHandler.h"
#include "tandrix/util/TandrixUtil.h"

#include <cctype>
#include <string>

using tandrix::TandrixProxyHandler;
using tandrix::util::TandrixUtil;

namespace {

bool validHeaderText(const std::string& text) {
    try {
        httpserver::HttpResponse::checkFieldText(text);
        return true;
    } catch (const platform::IllegalArgumentException&) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string location(reinterpret_cast<const char*>(data), size);
    using Outcome = TandrixProxyHandler::LocationOutcome;
    Outcome outcome = Outcome::Unparseable;
    std::string result;
    try {
        result = TandrixProxyHandler::rewriteLocation(location, outcome);
    } catch (const std::exception& e) {
        fuzzsupport::fail("rewriting failed", e.what());
    }
    TandrixUtil::VrellSplit split;
    const bool parses = TandrixUtil::splitVrellHost(location, split);
    fuzzsupport::check((outcome == Outcome::Unparseable) == !parses, "parse outcome differs from the split", location);
    if (outcome != Outcome::Prefixed) {
        fuzzsupport::check(result == location, "an unrewritten Location changed", location);
        if (outcome == Outcome::AlreadyPrefixed) fuzzsupport::check(split.prefixed, "no mark seen", location);
        return 0;
    }
    std::string scheme(split.scheme);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fuzzsupport::check(scheme == "http://", "a Location of another scheme got the mark", location);
    fuzzsupport::check(!split.prefixed, "the mark put in twice", location);
    fuzzsupport::check(result.size() == location.size() + 6, "more than the mark put in", location);
    fuzzsupport::check(TandrixUtil::isVrellHostUri(result), "the mark is not seen afterwards", result);
    fuzzsupport::check(TandrixUtil::removeVrellHost(result) == TandrixUtil::removeVrellHost(location),
                       "the rest of the Location changed", location);
    fuzzsupport::check(result.compare(0, split.scheme.size(), location, 0, split.scheme.size()) == 0,
                       "the scheme changed", location);
    if (validHeaderText(location)) fuzzsupport::check(validHeaderText(result), "the rewrite made bad header text", location);
    return 0;
}
