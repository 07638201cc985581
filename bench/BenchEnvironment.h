#pragma once
// Keeps a benchmark program off the machine's own desktop settings and user
// data: an engine started by a benchmark (in process or as a child) would
// point the system proxy settings at itself, and it keeps its data and its
// saved copies of those settings under the home directory.
//
// Call BenchEnvironment::isolate() first thing in main, before anything
// touches GIO or reads the home directory. It makes a scratch directory and
// points the process, and every child it starts, at it:
//   GSETTINGS_BACKEND=keyfile, XDG_CONFIG_HOME   GSettings in a private file
//   HOME and the system property user.home       the engine's data directory
//   the system property tandrix.noProxyConfig    no system proxy change at all
// The directory is removed when the program ends normally.

#include "platform/SystemProperties.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace bench {

class BenchEnvironment {
public:
    BenchEnvironment() = delete;

    // Idempotent; the scratch directory, or the empty path when it could
    // not be made (the settings then are still kept from the desktop: the
    // proxy configuration is off).
    static const std::filesystem::path& isolate() {
        static const std::filesystem::path home = make();
        return home;
    }

private:
    struct Remover {
        std::filesystem::path path;
        ~Remover() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
    };

    static std::filesystem::path make() {
        platform::SystemProperties::setProperty("tandrix.noProxyConfig", "TRUE");
        std::string pattern = (std::filesystem::temp_directory_path() / "bench-home-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ::setenv("GSETTINGS_BACKEND", "memory", 1);
            return {};
        }
        const std::filesystem::path home(pattern);
        std::error_code ec;
        std::filesystem::create_directories(home / "config", ec);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        platform::SystemProperties::setProperty("user.home", home.string());
        static Remover remover{home};
        return home;
    }
};

}  // namespace bench
