#pragma once
// The bridge object the tray program asks for: the engine's version and
// opening URLs in the user's browser. One per process, made on the first
// getInstance (by the start sequence, a tray request or a balloon) and
// kept for the process's life.
//
// openURL opens only http and https URLs (anything else, such as file: or
// javascript:, fails with IllegalArgumentException: a URL can come from a
// web page through the local API). On Windows the shell's URL handler is
// started; elsewhere the first browser of a fixed list that is on the PATH
// (firefox, opera, konqueror, epiphany, mozilla, netscape) is started with
// the URL as its one argument, through posix_spawn and never a shell, and
// the call does not wait for it. No browser: IOException "Could not find
// web browser".

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tandrix {

class TandrixAppUi {
public:
    // getInstance(true, "Tandrix").
    static std::shared_ptr<TandrixAppUi> getInstance();
    // The bridge, created with the version when none exists yet; an
    // existing bridge is returned as it is. None when creating it failed.
    static std::shared_ptr<TandrixAppUi> getInstance(bool requestNativeLoader, const std::string& version);

    const std::string& getVersion() const { return version_; }

    static void openURL(const std::string& url);
    // Passes the text to the tray program's testCallback; failures are
    // passed on.
    void testCallback(const std::string& text);

    // The browsers tried, in order, on systems without a URL service.
    static const std::vector<std::string>& getBrowsers();
    // The executable of a program name on the PATH, or empty.
    static std::string findOnPath(const std::string& program);

    // Forgets the bridge (tests only).
    static void resetForTests();

    explicit TandrixAppUi(std::string version) : version_(std::move(version)) {}

private:
    std::string version_;
};

}  // namespace tandrix
