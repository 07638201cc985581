/*
 * Fires byte-received events into a client's dispatch and checks which colour the visualizer gives
 * each numbered cell, a cell standing for 1024 bytes of content. The tests fire, wait for delivery
 * and then read colours; reading earlier could meet cells not painted yet. One test runs where
 * there is no display and two where there is one, skipping themselves otherwise, so a single
 * machine runs part of them.
 */
#include "kelvrautil/tools/GuiVisualizer.h"

#include "durovoveziz/DownloadVisualizers.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraDispatch.h"
#include "platform/Exception.h"
#include "platform/URL.h"
#include "util/Range.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

using kelvra::KelvraClient;
using kelvra::event::DownloadEvent;
using kelvrautil::tools::GuiVisualizer;

// A variable that is set but empty counts as no display.
bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

class GuiVisualizerTest : public ::testing::Test {
protected:
    void SetUp() override { client_ = KelvraClient::getInstance(); }
    void TearDown() override { client_->close(); }

    // Both bounds are inclusive: 0 to 4095 is exactly cells 0 to 3. content is the range of the
    // whole response, left empty when a test gives none.
    void received(const std::string& url, int64_t min, int64_t max, std::optional<util::Range> content = {}) {
        client_->getClientDispatch()->fireBytesReceived(std::make_shared<DownloadEvent>(
            client_, platform::URL(url), nullptr, util::Range(min, max), content));
    }
    // The empty task waits its turn behind the events fired before it, so once it has run they
    // have been handled.
    void delivered() { client_->getClientDispatch()->invokeAndWait([] {}); }

    // A cell without a colour gives a text, so a failed comparison prints it instead of
    // dereferencing an empty optional.
    std::string colorName(const GuiVisualizer& v, int64_t cell) {
        const auto c = v.getCellColor(cell);
        return c ? c->name : "<none>";
    }

    std::shared_ptr<KelvraClient> client_;
};

TEST_F(GuiVisualizerTest, WithoutADisplayNoWindowIsOpened) {
    if (hasDisplay()) GTEST_SKIP() << "a display is available";
    EXPECT_FALSE(GuiVisualizer::isWindowSystemAvailable());
    EXPECT_EQ(GuiVisualizer::create(client_), nullptr);
    // A null client is refused even where no window could open, so this must not end in the null
    // result above.
    EXPECT_THROW(GuiVisualizer::create(nullptr), platform::NullPointerException);
}

// The library brings the cache connection its window view.
TEST_F(GuiVisualizerTest, LoadingTheLibraryGivesDownloadsTheirWindow) {
    EXPECT_TRUE(durovoveziz::DownloadVisualizers::hasWindowFactory());
}

TEST_F(GuiVisualizerTest, PaintsEachSourcesCellsAndTheRestOfTheResponse) {
    if (!hasDisplay()) GTEST_SKIP() << "no display";
    auto v = GuiVisualizer::create(client_);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->isWindowOpen());
    EXPECT_EQ(colorName(*v, 0), "white");

    // Kibibytes 0-3 of a response for 0-9 from the first source, 4 from the
    // second; cells by position, whatever the order of arrival.
    received("http://127.0.0.1/a", 0, 4095, util::Range(0, 10239));
    received("http://127.0.0.2/b", 4096, 5119);
    received("http://127.0.0.3/c", 2048000, 2049023);
    delivered();
    for (int64_t cell : {0, 1, 2, 3}) EXPECT_EQ(colorName(*v, cell), "red") << cell;
    EXPECT_EQ(colorName(*v, 4), "blue");
    for (int64_t cell : {5, 6, 7, 8, 9}) EXPECT_EQ(colorName(*v, cell), "black") << cell;
    EXPECT_EQ(colorName(*v, 10), "white");
    EXPECT_EQ(colorName(*v, 2000), "magenta");

    // Nine colours: the tenth source takes the first one again.
    for (int i = 4; i <= 10; ++i) {
        // i = 4 gives 409600, the start of cell 400. The host is that of the first source, yet s4
        // gets green and not red: colours go by the whole URL, in order of first appearance.
        const int64_t at = 100 * 1024 * i;
        received("http://127.0.0.1/s" + std::to_string(i), at, at + 1023);
    }
    delivered();
    EXPECT_EQ(colorName(*v, 400), "green");
    EXPECT_EQ(colorName(*v, 500), "yellow");
    EXPECT_EQ(colorName(*v, 900), "cyan");
    EXPECT_EQ(colorName(*v, 1000), "red");

    // Cells past the image and unbounded response ends are left out.
    received("http://127.0.0.1/a", GuiVisualizer::CELL_COUNT * 1024, GuiVisualizer::CELL_COUNT * 1024 + 5,
             util::Range(GuiVisualizer::CELL_COUNT * 1024, INT64_MAX));
    // 20480 / 1024 is cell 20, painted in the red this URL already has. The open-ended rest is
    // black from cell 21 up to the last cell.
    received("http://127.0.0.1/a", 20480, 21503, util::Range(int64_t{20480}, true));
    delivered();
    EXPECT_EQ(colorName(*v, 20), "red");
    EXPECT_EQ(colorName(*v, 21), "black");
    EXPECT_EQ(colorName(*v, GuiVisualizer::CELL_COUNT - 1), "black");
    EXPECT_EQ(v->getCellColor(GuiVisualizer::CELL_COUNT), std::nullopt);

    v->closeWindow();
    EXPECT_FALSE(v->isWindowOpen());
    EXPECT_EQ(v->getCellColor(0), std::nullopt);
    // Events after the window went are dropped.
    received("http://127.0.0.1/a", 0, 1023);
    delivered();
    v->detach();
    v->detach();
}

TEST_F(GuiVisualizerTest, SeveralWindowsShareTheEventLoop) {
    if (!hasDisplay()) GTEST_SKIP() << "no display";
    auto first = GuiVisualizer::create(client_);
    auto second = GuiVisualizer::create(client_);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // This URL came second in the test above and was blue; here it is the first one each window
    // sees.
    received("http://127.0.0.2/b", 0, 1023);
    delivered();
    // Each window has its own colour map.
    EXPECT_EQ(colorName(*first, 0), "red");
    EXPECT_EQ(colorName(*second, 0), "red");
    first->closeWindow();
    EXPECT_TRUE(second->isWindowOpen());
    second->closeWindow();
}

}  // namespace
