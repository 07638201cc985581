#pragma once
// Keeps a test program's GSettings away from the desktop's: GIO is pointed
// at its keyfile backend in a directory of this process's own
// (GSETTINGS_BACKEND=keyfile, XDG_CONFIG_HOME), removed when the tests end.
// GIO reads both once, at its first use, so install() must run before
// anything in the process touches GSettings: call it from a static
// initializer of the test file.
//
//   static const bool sandboxed = testsupport::GSettingsSandbox::install();

#include <filesystem>
#include <string>

namespace testsupport {

class GSettingsSandbox {
public:
    GSettingsSandbox() = delete;

    // Idempotent.
    static bool install();
    static const std::filesystem::path& configHome();
    // Runs the gsettings tool with the arguments (a shell word list) in the
    // sandbox; its standard output without the final line feed.
    static std::string gsettings(const std::string& arguments);
    // Runs a shell command line in the sandbox: its exit status and output.
    static int run(const std::string& commandLine, std::string* output = nullptr);
};

}  // namespace testsupport
