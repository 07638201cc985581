#pragma once
// The diagnostic views that the cache connection puts on each new download
// client when the system properties ask for them: a text record on the
// standard output ("com.ravazivadazizod.durovoveziz.visualizer.text", its
// header dump after "kelvra.textvisualizer.dumpheaders") and a window
// ("com.ravazivadazizod.durovoveziz.visualizer.gui"); "true" in any letter
// case turns one on, anything else leaves it off. They only listen to the
// client's events and change nothing; a view that cannot be attached is
// left out with a warning, and the download goes on.
//
// The engine itself has no window system. The window comes from whatever
// installs a window factory: the graphical visualizer's own library does
// so when it is loaded. Without one, a request for the window is answered
// by one warning per process and no window.
//
// API (static):
//   attachTo(client)        the views the properties ask for, on a client
//                           not yet started
//   setWindowFactory(f)     the maker of the window view; empty removes it;
//                           returns the one before
//   hasWindowFactory()
//   setTextOutput(out)      where text views write (null: the standard
//                           output); out must outlive the views; returns the
//                           one before
//
// Thread-safe.

#include <functional>
#include <iosfwd>
#include <memory>

namespace kelvra {
class KelvraClient;
}

namespace durovoveziz {

class DownloadVisualizers {
public:
    static constexpr const char* TEXT_PROPERTY = "com.ravazivadazizod.durovoveziz.visualizer.text";
    static constexpr const char* GUI_PROPERTY = "com.ravazivadazizod.durovoveziz.visualizer.gui";

    using WindowFactory = std::function<void(const std::shared_ptr<kelvra::KelvraClient>&)>;

    static void attachTo(const std::shared_ptr<kelvra::KelvraClient>& client);
    static WindowFactory setWindowFactory(WindowFactory factory);
    static bool hasWindowFactory();
    static std::ostream* setTextOutput(std::ostream* out);
};

}  // namespace durovoveziz
