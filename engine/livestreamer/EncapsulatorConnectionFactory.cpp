/*
 * Turns one system property into a fixed DownloadType when the object is constructed;
 * getDownloadType() then returns that result for the object's whole life. Setting the property
 * later has no effect on an existing factory.
 */
#include "livestreamer/EncapsulatorConnectionFactory.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"

#include <algorithm>
#include <cctype>

namespace livestreamer {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger(EncapsulatorConnectionFactory::LOGGER_NAME);
    return l;
}

}  // namespace

EncapsulatorConnectionFactory::EncapsulatorConnectionFactory(std::shared_ptr<durovoveziz::DurovoVezizContext> context)
    : context_(context) {
    if (platform::SystemProperties::getProperty(VIA_DIRECT_DOWNLOAD_PROPERTY))
        LOG4CXX_WARN(logger(), "Property 'tandrix.viaDirectDownload' is no longer supported.  Use "
                               "'tandrix.liveDownloadType' instead. Legal values are 'direct', 'durovoveziz', and "
                               "'kelvra'. Default is 'kelvra'.");
    auto value = platform::SystemProperties::getProperty(DOWNLOAD_TYPE_PROPERTY);
    // With the property unset, downloadType_ keeps KELVRA from its member initializer and nothing
    // is logged.
    if (!value) return;
    std::string lower = *value;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 7F can be. "Direct" becomes "direct" and matches below.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "direct") {
        downloadType_ = DownloadType::DIRECT;
    } else if (lower == "durovoveziz") {
        downloadType_ = DownloadType::DUROVOVEZIZ;
    } else if (lower == "kelvra") {
        downloadType_ = DownloadType::KELVRA;
    } else {
        // No assignment here: the initializer's KELVRA stands, so an empty value also ends in this
        // warning.
        LOG4CXX_WARN(logger(), "Unrecognized value for 'tandrix.liveDownloadType'. Legal values are 'direct', "
                               "'durovoveziz', and 'kelvra'. Using default: 'kelvra'.");
    }
}

}  // namespace livestreamer
