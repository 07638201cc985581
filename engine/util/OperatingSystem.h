#pragma once
// Which operating system the engine runs on, as the platform names it.

#include <string>

namespace util {

class OperatingSystem {
public:
    OperatingSystem() = delete;

    // Whether the system property "os.name" contains "Windows"; read on first use.
    static bool isWindows();

    // The rule isWindows applies to an operating system name.
    static bool isWindowsName(const std::string& osName);
};

}  // namespace util
