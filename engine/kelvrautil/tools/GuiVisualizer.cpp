/*
 * Shows a download's progress as a grid of coloured cells, one per kilobyte, in a desktop window.
 * Download events arrive on the client's threads; their values are copied and posted to the window
 * system's loop, where the view picks a colour by URL and the panel paints it into an off-screen
 * bitmap. The loop belongs to the host or to a thread started here, and must be running before a
 * window is created or a task posted. Tasks share ownership of the view, so one that runs late
 * still finds it, with a null panel once the window is gone.
 */
#include "kelvrautil/tools/GuiVisualizer.h"

#include "kelvra/KelvraClient.h"
#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "platform/URL.h"
#include "util/Range.h"

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/brush.h>
#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/panel.h>
#include <wx/pen.h>
#include <wx/sizer.h>
#include <wx/thread.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvrautil::tools {

namespace {

log4cxx::LoggerPtr logger() {
    static log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.kelvrautil.tools.GuiVisualizer");
    return log;
}

constexpr int32_t GAP = 5;
constexpr int32_t IMAGE_WIDTH = GuiVisualizer::CELLS_PER_ROW * GuiVisualizer::CELL_SIZE;
constexpr int32_t IMAGE_HEIGHT = GuiVisualizer::ROWS * GuiVisualizer::CELL_SIZE;
constexpr auto START_LIMIT = std::chrono::seconds(10);
constexpr auto CALL_LIMIT = std::chrono::seconds(5);

// The window system's messages go to the engine's log: its default target
// would open modal message boxes, and its assertion failures dialogs.
class LogTarget : public wxLog {
protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&) override {
        const std::string text = msg.utf8_string();
        // The toolkit numbers its levels from most to least severe, so a smaller value is a worse
        // message.
        if (level <= wxLOG_Error) {
            LOG4CXX_ERROR(logger(), text);
        } else if (level <= wxLOG_Warning) {
            LOG4CXX_WARN(logger(), text);
        } else {
            LOG4CXX_DEBUG(logger(), text);
        }
    }
};

void logAssertion(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
    LOG4CXX_WARN(logger(), "Window system assertion " << cond.utf8_string() << " failed in " << func.utf8_string()
                                                      << " (" << file.utf8_string() << ":" << line
                                                      << "): " << msg.utf8_string());
}

class VisualizerApp : public wxApp {
public:
    bool OnInit() override {
        // The loop serves every visualizer of the process, with or without
        // an open window.
        SetExitOnFrameDelete(false);
        return true;
    }
};

// The window system's event loop. A host that runs one of its own (wxTheApp
// exists before the first visualizer) is used as it is; otherwise the loop
// runs on a thread started here, which is stopped at process exit. Leaked on
// purpose, like every process-wide owner of a thread.
class GuiThread {
public:
    static GuiThread& instance() {
        static GuiThread* const thread = new GuiThread();
        return *thread;
    }

    // Whether tasks can be handed to a running loop; starts ours on first use.
    bool ensureRunning() {
        // The first caller decides how the loop is obtained; callers that come while it is
        // starting wait on the same condition, and later ones get the settled answer at once.
        std::unique_lock<std::mutex> lock(mutex_);
        if (state_ == State::NotStarted) {
            if (wxTheApp) {
                // ours_ stays false here, which keeps stopAtExit away from the host's loop and
                // makes isLoopThread ask the toolkit for the main thread.
                state_ = State::Running;
            } else if (!GuiVisualizer::isWindowSystemAvailable()) {
                LOG4CXX_WARN(logger(), "No display: the download visualizer window cannot be opened.");
                state_ = State::Failed;
            } else {
                state_ = State::Starting;
                ours_ = true;
                // The new thread may need mutex_ for its first setState before this function is
                // done; the wait below releases the lock and lets it through.
                thread_ = std::thread([this] { run(); });
                std::atexit(stopAtExit);
            }
        }
        if (state_ == State::Starting &&
            !cv_.wait_until(lock, platform::Deadline::after(START_LIMIT),
                            [this] { return state_ != State::Starting; })) {
            // The state is left at Starting, so a later call waits again and can still find the
            // loop running.
            LOG4CXX_WARN(logger(), "The window system did not start in time.");
            return false;
        }
        // A loop that failed to start has left its thread, or is leaving it.
        if (state_ == State::Failed && thread_.joinable()) thread_.join();
        return state_ == State::Running;
    }

    bool post(std::function<void()> task) {
        // Holding the lock across CallAfter keeps stopAtExit from moving to Stopping between the
        // check and the queueing. A true result means that the task is queued, not that it has
        // run.
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Running || !wxTheApp) return false;
        wxTheApp->CallAfter([task = std::move(task)] {
            // An exception must not escape into the toolkit's event loop, so it ends here as a log
            // entry.
            try {
                task();
            } catch (const std::exception& e) {
                LOG4CXX_WARN(logger(), "Visualizer task failed: " << platform::describe(e));
            }
        });
        return true;
    }

    // Runs the call on the loop's thread and waits for its result at most
    // CALL_LIMIT; none when it could not run or took longer.
    template <typename R>
    std::optional<R> call(std::function<R()> f) {
        // Queueing from the loop's own thread and then waiting would block the very thread that
        // has to run the task, until the limit passed.
        if (isLoopThread()) return f();
        // The promise is shared because std::function needs a copyable callable, and because a
        // task that runs after the caller gave up still has to have a promise to fulfil.
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        if (!post([promise, f = std::move(f)] {
                try {
                    promise->set_value(f());
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            })) {
            return std::nullopt;
        }
        if (future.wait_until(platform::Deadline::after(CALL_LIMIT)) != std::future_status::ready) {
            // Giving up does not cancel the task: it stays queued and may run later, so what it
            // captures must not refer to the caller's stack.
            LOG4CXX_WARN(logger(), "The window system's thread did not answer in time.");
            return std::nullopt;
        }
        // An exception thrown by the call on the loop's thread is rethrown here, in the waiting
        // thread.
        return future.get();
    }

private:
    enum class State { NotStarted, Starting, Running, Stopping, Stopped, Failed };

    GuiThread() = default;

    bool isLoopThread() const {
        // The mutex is not recursive, so this must not be called with it held.
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Running) return false;
        return ours_ ? std::this_thread::get_id() == thread_.get_id() : wxThread::IsMain();
    }

    void setState(State s) {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = s;
        cv_.notify_all();
    }

    void run() {
        // The assertion handler and log target are installed ahead of the toolkit's start so that
        // messages from the start itself are logged too.
        wxSetAssertHandler(logAssertion);
        // SetActiveTarget hands back the previous target, which then belongs to the caller and is
        // deleted.
        delete wxLog::SetActiveTarget(new LogTarget());
        // The toolkit sets the process locale from the environment while it
        // starts; the engine's text formats expect the locale unchanged.
        const std::string locale = std::setlocale(LC_ALL, nullptr);
        // With an instance already set, wxEntryStart uses it rather than creating an application
        // object.
        wxApp::SetInstance(new VisualizerApp());
        int argc = 1;
        static char name[] = "tandrix";
        char* argv[] = {name, nullptr};
        const bool started = wxEntryStart(argc, argv);
        // The locale is put back before the result is looked at, so a failed start restores it as
        // well.
        std::setlocale(LC_ALL, locale.c_str());
        if (!started) {
            LOG4CXX_WARN(logger(), "The window system could not be started: the download visualizer is left out.");
            // This is the thread's last use of mutex_, which is why ensureRunning can join it
            // while holding that lock.
            setState(State::Failed);
            return;
        }
        if (!wxTheApp->CallOnInit()) {
            wxEntryCleanup();
            setState(State::Failed);
            return;
        }
        // Running is announced before the loop turns. A task posted in between waits in the
        // application's queue until OnRun handles it.
        setState(State::Running);
        wxTheApp->OnRun();
        wxTheApp->OnExit();
        wxEntryCleanup();
        // Set after the cleanup, so that stopAtExit waits for the toolkit's teardown and not just
        // for the end of the loop.
        setState(State::Stopped);
    }

    // Closes the windows and ends the loop before the process's static
    // objects go, waiting a bounded time so that exit never hangs on it.
    static void stopAtExit() {
        GuiThread& t = instance();
        std::unique_lock<std::mutex> lock(t.mutex_);
        if (t.state_ != State::Running || !t.ours_) return;
        // CallAfter is used directly because post would lock mutex_, which is already held here.
        // The windows are copied first, since destroying one can change the toolkit's list.
        wxTheApp->CallAfter([] {
            const std::vector<wxWindow*> windows(wxTopLevelWindows.begin(), wxTopLevelWindows.end());
            for (wxWindow* w : windows) w->Destroy();
            wxTheApp->ExitMainLoop();
        });
        // From here on post refuses tasks, while the wait below releases the lock so that run can
        // report Stopped.
        t.state_ = State::Stopping;
        const bool stopped =
            t.cv_.wait_until(lock, platform::Deadline::after(CALL_LIMIT), [&t] { return t.state_ == State::Stopped; });
        lock.unlock();
        if (stopped) {
            t.thread_.join();
        } else {
            // The instance is not deleted, so a detached thread can go on using its members.
            t.thread_.detach();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    State state_ = State::NotStarted;
    // True when the loop runs on thread_, false while there is none or the host's loop is used.
    bool ours_ = false;
    std::thread thread_;
};

GuiVisualizer::Color colorOf(uint8_t r, uint8_t g, uint8_t b) {
    // A pixel that equals no palette entry, nor black or white, is returned under this name with
    // its own values.
    const GuiVisualizer::Color seen{"other", r, g, b};
    for (const auto& c : GuiVisualizer::COLORS)
        if (c == seen) return c;
    if (seen == GuiVisualizer::BLACK) return GuiVisualizer::BLACK;
    if (seen == GuiVisualizer::WHITE) return GuiVisualizer::WHITE;
    return seen;
}

class VisualizerPanel;

}  // namespace

// Touched only on the window system's thread, except `open`.
struct GuiVisualizer::View {
    // Null before the window is built and after it is closed; a task must check it before
    // painting.
    VisualizerPanel* panel = nullptr;
    // The colour given to each URL seen so far, kept so that later ranges from the same URL match.
    std::map<std::string, Color> colors;
    std::atomic<bool> open{false};

    void received(const std::string& url, const util::Range& r, const std::optional<util::Range>& c);
};

namespace {

// The panel shows its off-screen image (bi_), centred with GAP pixels around
// it; cells are painted into the image and the panel repainted from it.
class VisualizerPanel : public wxPanel {
public:
    VisualizerPanel(wxWindow* parent, std::shared_ptr<GuiVisualizer::View> view)
        : wxPanel(parent, wxID_ANY), view_(std::move(view)), bi_(IMAGE_WIDTH, IMAGE_HEIGHT, 24) {
        SetBackgroundColour(*wxWHITE);
        // wxAutoBufferedPaintDC requires this style, under which the paint handler draws the
        // background itself.
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        SetMinSize(wxSize(IMAGE_WIDTH + 2 * GAP, IMAGE_HEIGHT + 2 * GAP));
        {
            // A new bitmap has undefined content, so it is cleared to white. The inner scope ends
            // the drawing context, which releases the bitmap for other use.
            wxMemoryDC big(bi_);
            big.SetBackground(*wxWHITE_BRUSH);
            big.Clear();
        }
        Bind(wxEVT_PAINT, &VisualizerPanel::onPaint, this);
        view_->panel = this;
        view_->open.store(true);
    }

    ~VisualizerPanel() override {
        // This also runs when the user closes the window. closeWindow may have cleared the pointer
        // already, hence the comparison.
        if (view_->panel == this) view_->panel = nullptr;
        view_->open.store(false);
    }

    // Paints the cells [first, last] that lie in the image, a row span at a
    // time.
    void drawPackets(int64_t first, int64_t last, const GuiVisualizer::Color& color) {
        // Ranges partly outside the grid are cut to it; one that lies wholly beyond it ends with
        // first above last and paints nothing.
        first = std::max<int64_t>(first, 0);
        last = std::min<int64_t>(last, GuiVisualizer::CELL_COUNT - 1);
        if (first > last) return;
        wxMemoryDC big(bi_);
        // Without a pen there is no outline in another colour around the span.
        big.SetPen(*wxTRANSPARENT_PEN);
        big.SetBrush(wxBrush(wxColour(color.red, color.green, color.blue)));
        for (int64_t cell = first; cell <= last;) {
            const int64_t row = cell / GuiVisualizer::CELLS_PER_ROW;
            const int64_t column = cell % GuiVisualizer::CELLS_PER_ROW;
            // If a row held 100 cells, cells 95 to 210 would be painted as spans of 5, 100 and 11.
            const int64_t span = std::min<int64_t>(GuiVisualizer::CELLS_PER_ROW - column, last - cell + 1);
            big.DrawRectangle(static_cast<int>(column * GuiVisualizer::CELL_SIZE),
                              static_cast<int>(row * GuiVisualizer::CELL_SIZE),
                              static_cast<int>(span * GuiVisualizer::CELL_SIZE), GuiVisualizer::CELL_SIZE);
            cell += span;
        }
    }

    GuiVisualizer::Color cellColor(int64_t cell) const {
        // The whole bitmap is converted for one lookup, and the cell's top-left pixel stands for
        // the cell. The caller must have checked that the cell lies in the grid.
        const wxImage image = bi_.ConvertToImage();
        const int x = static_cast<int>((cell % GuiVisualizer::CELLS_PER_ROW) * GuiVisualizer::CELL_SIZE);
        const int y = static_cast<int>((cell / GuiVisualizer::CELLS_PER_ROW) * GuiVisualizer::CELL_SIZE);
        return colorOf(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
    }

private:
    void onPaint(wxPaintEvent&) {
        wxAutoBufferedPaintDC dc(this);
        dc.SetBackground(wxBrush(GetBackgroundColour()));
        dc.Clear();
        // A client area 100 pixels wider than the image puts it at x = 50; a narrower one leaves
        // it at GAP and cuts off the right side.
        const int x = std::max(GAP, (GetClientSize().GetWidth() - IMAGE_WIDTH) / 2);
        dc.DrawBitmap(bi_, x, GAP);
    }

    std::shared_ptr<GuiVisualizer::View> view_;
    wxBitmap bi_;
};

void createFrame(const std::shared_ptr<GuiVisualizer::View>& view) {
    // The toolkit owns these objects: the frame goes through Destroy and takes the panel and sizer
    // with it.
    auto* frame = new wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(GuiVisualizer::TITLE));
    auto* panel = new VisualizerPanel(frame, view);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(panel, 1, wxEXPAND);
    frame->SetSizerAndFit(sizer);
    frame->Show();
}

}  // namespace

void GuiVisualizer::View::received(const std::string& url, const util::Range& r, const std::optional<util::Range>& c) {
    if (!panel || r.getMin() < 0) return;
    // Bytes 1000 to 3000 touch cells 0 to 2, and a partly received kilobyte is painted whole. With
    // a content range ending at byte 10239, cells 3 to 9 are then painted black.
    const int64_t first = r.getMin() / 1024;
    const int64_t last = r.getMax() / 1024;
    auto it = colors.find(url);
    // Colours are handed out in the order in which URLs first appear and start over when the
    // palette is used up, so two URLs can share one.
    if (it == colors.end()) it = colors.emplace(url, COLORS[colors.size() % COLORS.size()]).first;
    panel->drawPackets(first, last, it->second);
    // The rest of the response, still to come.
    if (c && c->getMax() / 1024 != last) panel->drawPackets(last + 1, c->getMax() / 1024, BLACK);
    // This only requests a repaint; onPaint later copies the bitmap, so the background need not be
    // erased first.
    panel->Refresh(false);
}

// --- GuiVisualizer -------------------------------------------------------------

GuiVisualizer::GuiVisualizer(const std::shared_ptr<kelvra::KelvraClient>& client)
    : client_(client), view_(std::make_shared<View>()) {}

GuiVisualizer::~GuiVisualizer() = default;

bool GuiVisualizer::isWindowSystemAvailable() {
    if (wxTheApp) return true;
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as no display.
        if (value && *value) return true;
    }
    return false;
}

bool GuiVisualizer::isEnabled() { return platform::SystemProperties::getBoolean(GUI_PROPERTY, false); }

std::shared_ptr<GuiVisualizer> GuiVisualizer::create(const std::shared_ptr<kelvra::KelvraClient>& client) {
    if (!client) throw platform::NullPointerException("client");
    GuiThread& gui = GuiThread::instance();
    if (!gui.ensureRunning()) return nullptr;
    std::shared_ptr<GuiVisualizer> v(new GuiVisualizer(client));
    // The task captures the view and not the visualizer, so a queued task does not prolong the
    // visualizer's life.
    const auto view = v->view_;
    const auto opened = gui.call<bool>([view] {
        createFrame(view);
        return view->open.load();
    });
    if (!opened || !*opened) {
        LOG4CXX_WARN(logger(), "The download visualizer window could not be opened.");
        return nullptr;
    }
    // Set before the listeners are added, because bytesReceived drops events while it is false.
    v->attached_.store(true);
    client->addConnectListener(v);
    client->addDownloadListener(v);
    client->addVerificationListener(v);
    return v;
}

void GuiVisualizer::detach() {
    // The exchange lets one caller do the removal; repeated or concurrent calls return here.
    if (!attached_.exchange(false)) return;
    auto client = client_.lock();
    if (!client) return;
    // This needs a shared_ptr that still owns the object, so detach cannot be called from the
    // destructor.
    auto self = shared_from_this();
    try {
        client->removeConnectListener(self);
        client->removeDownloadListener(self);
        client->removeVerificationListener(self);
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), "Could not remove the visualizer's listeners: " << platform::describe(e));
    }
}

void GuiVisualizer::closeWindow() {
    const auto view = view_;
    // The returned bool has no meaning; call needs a value to put into its promise.
    GuiThread::instance().call<bool>([view] {
        if (view->panel) {
            wxWindow* frame = wxGetTopLevelParent(view->panel);
            // Cleared before Destroy, which may put off the deletion, so that tasks running in the
            // meantime find no panel to paint on.
            view->panel = nullptr;
            view->open.store(false);
            if (frame) frame->Destroy();
        }
        return true;
    });
}

bool GuiVisualizer::isWindowOpen() const { return view_->open.load(); }

std::optional<GuiVisualizer::Color> GuiVisualizer::getCellColor(int64_t cell) const {
    if (cell < 0 || cell >= CELL_COUNT) return std::nullopt;
    const auto view = view_;
    const auto color = GuiThread::instance().call<std::optional<Color>>([view, cell]() -> std::optional<Color> {
        if (!view->panel) return std::nullopt;
        return view->panel->cellColor(cell);
    });
    // The outer optional is empty when the loop gave no answer, the inner one when the window is
    // closed; both come out as none.
    return color ? *color : std::nullopt;
}

void GuiVisualizer::bytesReceived(const kelvra::event::DownloadEvent& e) {
    if (!attached_.load() || !e.getRange()) return;
    // Events without a URL share one entry in the colour map, and thus one colour.
    const std::string url = e.getURL() ? e.getURL()->toString() : "?";
    const util::Range r = *e.getRange();
    const std::optional<util::Range> c = e.getContentRange();
    const auto view = view_;
    // The values are copied because the task runs after this callback may have returned. Posting
    // without waiting keeps painting from holding up the download, and a refused task is simply
    // dropped.
    GuiThread::instance().post([view, url, r, c] { view->received(url, r, c); });
}

}  // namespace kelvrautil::tools
