/*
 * Decides by substring match, caching only the running system's answer.
 */
#include "util/OperatingSystem.h"

#include "platform/SystemProperties.h"

namespace util {

bool OperatingSystem::isWindowsName(const std::string& osName) {
    // Case-sensitive: "Windows 10" matches, "windows 10" does not.
    return osName.find("Windows") != std::string::npos;
}

bool OperatingSystem::isWindows() {
    // Initialised once, even with concurrent first callers; later property changes go unnoticed.
    static const bool windows = isWindowsName(platform::SystemProperties::getProperty("os.name", ""));
    return windows;
}

}  // namespace util
