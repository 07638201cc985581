#pragma once
// A window ("KELVRA Visualizer") that paints which parts of the file each
// source delivered: one cell per kibibyte of the file, by position, in the
// colour of the source (the n-th distinct source URL from 0 gets
// COLORS[n % 9]); the part of a response still to come is painted black.
//
// API:
//   create(client)       attached to the client's client dispatch, window
//                        opened; none (and a warning in the log) when no
//                        window can be opened here, e.g. without a display
//   isWindowSystemAvailable()
//                        whether a display is named in the environment
//   isEnabled()          whether the system property asks for one on every
//                        new download client
//   detach()             takes the listeners off the client; the window stays
//   closeWindow()        closes the window (the listeners stay, painting
//                        nothing more); hosts and tests
//   isWindowOpen()       false once the window was closed, by the user too
//   getCellColor(cell)   the colour a cell shows now; none outside the image
//                        or without a window (tests)
//
// Geometry: CELL_SIZE pixels square, CELLS_PER_ROW cells to a row, ROWS rows;
// cells past the last row are not shown.
//
// Threads: events arrive on the client dispatch's thread; each received range
// is handed to the window system's event thread, which alone touches the
// colour map, the image and the window. Where the process has no window
// system loop of its own, the first visualizer starts one on a thread of its
// own that lasts until the process exits. The calls that wait for that thread
// (create, closeWindow, getCellColor) wait at most a few seconds.
//
// The visualizer never detaches on its own, and its window stays open until
// the process ends or the window is closed.

#include "kelvra/event/ConnectListener.h"
#include "kelvra/event/DownloadListener.h"
#include "kelvra/event/VerificationListener.h"
#include "kelvrautil/tools/Visualizer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelvra {
class KelvraClient;
}

namespace kelvrautil::tools {

class GuiVisualizer : public Visualizer,
                      public kelvra::event::ConnectListener,
                      public kelvra::event::DownloadListener,
                      public kelvra::event::VerificationListener,
                      public std::enable_shared_from_this<GuiVisualizer> {
public:
    struct Color {
        const char* name;
        uint8_t red;
        uint8_t green;
        uint8_t blue;
        bool operator==(const Color& other) const {
            return red == other.red && green == other.green && blue == other.blue;
        }
    };

    static constexpr const char* GUI_PROPERTY = "com.ravazivadazizod.durovoveziz.visualizer.gui";
    static constexpr const char* TITLE = "KELVRA Visualizer";

    static constexpr std::array<Color, 9> COLORS{{{"red", 255, 0, 0},
                                                  {"blue", 0, 0, 255},
                                                  {"magenta", 255, 0, 255},
                                                  {"green", 0, 255, 0},
                                                  {"yellow", 255, 255, 0},
                                                  {"gray", 128, 128, 128},
                                                  {"orange", 255, 200, 0},
                                                  {"pink", 255, 175, 175},
                                                  {"cyan", 0, 255, 255}}};
    static constexpr Color BLACK{"black", 0, 0, 0};
    static constexpr Color WHITE{"white", 255, 255, 255};

    static constexpr int32_t CELL_SIZE = 2;
    static constexpr int32_t CELLS_PER_ROW = 400;
    static constexpr int32_t ROWS = 300;
    static constexpr int64_t CELL_COUNT = int64_t{CELLS_PER_ROW} * ROWS;

    // A null client: platform::NullPointerException.
    static std::shared_ptr<GuiVisualizer> create(const std::shared_ptr<kelvra::KelvraClient>& client);
    static bool isWindowSystemAvailable();
    static bool isEnabled();

    ~GuiVisualizer() override;
    GuiVisualizer(const GuiVisualizer&) = delete;
    GuiVisualizer& operator=(const GuiVisualizer&) = delete;

    void detach();
    void closeWindow();
    bool isWindowOpen() const;
    std::optional<Color> getCellColor(int64_t cell) const;

    void connected(const kelvra::event::ConnectEvent&) override {}
    void connectFailed(const kelvra::event::ConnectEvent&) override {}
    void connectCanceled(const kelvra::event::ConnectEvent&) override {}
    void connectStalled(const kelvra::event::ConnectEvent&) override {}

    void bytesReceived(const kelvra::event::DownloadEvent& e) override;
    void downloadCompleted(const kelvra::event::DownloadEvent&) override {}
    void downloadFailed(const kelvra::event::DownloadEvent&) override {}
    void downloadCanceled(const kelvra::event::DownloadEvent&) override {}
    void downloadStalled(const kelvra::event::DownloadEvent&) override {}

    void bytesVerified(const kelvra::event::VerificationEvent&) override {}
    void bytesCorrupted(const kelvra::event::VerificationEvent&) override {}
    void verificationCompleted(const kelvra::event::VerificationEvent&) override {}
    void verificationFailed(const kelvra::event::VerificationEvent&) override {}
    void verificationCanceled(const kelvra::event::VerificationEvent&) override {}
    void verificationStalled(const kelvra::event::VerificationEvent&) override {}

    // What the window system's thread keeps: the window, its image and the
    // colour of each source. Defined with the window code.
    struct View;

private:
    explicit GuiVisualizer(const std::shared_ptr<kelvra::KelvraClient>& client);

    std::weak_ptr<kelvra::KelvraClient> client_;
    // Shared with the tasks handed to the window system's thread and with the
    // window, which may outlive the visualizer.
    std::shared_ptr<View> view_;
    std::atomic<bool> attached_{false};
};

}  // namespace kelvrautil::tools
