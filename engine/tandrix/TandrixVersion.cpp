/*
 * Gives the release version, fixed at build time by a macro, and records it with the cache loader
 * during static initialization.
 */
#include "tandrix/TandrixVersion.h"

#include "httpcache/HttpCacheLoader.h"

namespace tandrix {

// Without the macro the version is empty, which yields the snapshot text below and skips the
// recording.
std::string TandrixVersion::getReleaseVersion() {
#ifdef TANDRIX_RELEASE_VERSION
    return TANDRIX_RELEASE_VERSION;
#else
    return {};
#endif
}

std::string TandrixVersion::getVersionString() {
    const std::string release = getReleaseVersion();
    return std::string(PRODUCT_NAME) + " " + (release.empty() ? std::string("(development snapshot)") : release);
}

namespace {

// The loader reads the version recorded for the package.
[[maybe_unused]] const bool recorded = [] {
    const std::string release = TandrixVersion::getReleaseVersion();
    if (!release.empty()) httpcache::HttpCacheLoader::recordBuildVersion(TandrixVersion::PACKAGE_NAME, release);
    return true;
}();

}  // namespace

}  // namespace tandrix
