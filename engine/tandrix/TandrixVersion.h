#pragma once
// The product name and release version ("Korvane 4.2.0"), used in "Via"
// and "Server" headers, statistics and the desktop bridge. The release
// version comes from the build; a build without one reports
// "Korvane (development snapshot)".

#include <string>

namespace tandrix {

class TandrixVersion {
public:
    TandrixVersion() = delete;

    static constexpr const char* PRODUCT_NAME = "Korvane";
    // The component whose build version the loader reports.
    static constexpr const char* PACKAGE_NAME = "com.ravazivadazizod.tandrix";

    static std::string getVersionString();
    // The release version of this build, or empty.
    static std::string getReleaseVersion();
};

}  // namespace tandrix
