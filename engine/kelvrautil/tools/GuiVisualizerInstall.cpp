// Loading the graphical visualizer's library gives the cache connection its
// window view: every new download client then gets a GuiVisualizer when
// the system property asks for one.

#include "durovoveziz/DownloadVisualizers.h"
#include "kelvrautil/tools/GuiVisualizer.h"

namespace kelvrautil::tools {

namespace {

const bool installed = [] {
    durovoveziz::DownloadVisualizers::setWindowFactory(
        [](const std::shared_ptr<kelvra::KelvraClient>& client) { GuiVisualizer::create(client); });
    return true;
}();

}  // namespace

}  // namespace kelvrautil::tools
