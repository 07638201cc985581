/*
 * Puts the optional diagnostic views on a download client. attachTo reads both properties anew on
 * each call and handles the views one after the other, so a failed text view does not keep the
 * window from opening. The window factory sits behind a mutex because a std::function cannot be
 * swapped atomically, while the text stream pointer and the warning flag are plain atomics.
 */
#include "durovoveziz/DownloadVisualizers.h"

#include "kelvra/KelvraClient.h"
#include "kelvrautil/tools/TextVisualizer.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <utility>

namespace durovoveziz {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.DurovoVezizConnection");
    return log;
}

// Both outlive every download thread: never destroyed.
std::mutex& lock() {
    static auto* const m = new std::mutex;
    return *m;
}

DownloadVisualizers::WindowFactory& windowFactory() {
    static auto* const f = new DownloadVisualizers::WindowFactory;
    return *f;
}

std::atomic<std::ostream*> textOutput{nullptr};
std::atomic<bool> noWindowReported{false};

}  // namespace

void DownloadVisualizers::attachTo(const std::shared_ptr<kelvra::KelvraClient>& client) {
    if (!client) return;
    if (platform::SystemProperties::getBoolean(TEXT_PROPERTY, false)) {
        try {
            // The stream is chosen at each attach, so a change through setTextOutput reaches only
            // the clients attached after it.
            std::ostream* out = textOutput.load();
            kelvrautil::tools::TextVisualizer::create(client, false, out ? *out : std::cout, {});
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "Could not attach the text visualizer: " << platform::describe(e));
        }
    }
    if (platform::SystemProperties::getBoolean(GUI_PROPERTY, false)) {
        WindowFactory factory;
        {
            std::lock_guard<std::mutex> guard(lock());
            // The copy keeps the factory callable after the lock is released, even if
            // setWindowFactory replaces it meanwhile.
            factory = windowFactory();
        }
        if (!factory) {
            // exchange hands false to exactly one caller, so threads that arrive together still
            // log a single warning.
            if (!noWindowReported.exchange(true))
                LOG4CXX_WARN(logger(), "No window system in this engine: the download visualizer window is left out.");
            return;
        }
        // Called without the lock: a factory may take its time to open a
        // window, and other downloads start meanwhile.
        try {
            factory(client);
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "Could not open the download visualizer window: " << platform::describe(e));
        }
    }
}

DownloadVisualizers::WindowFactory DownloadVisualizers::setWindowFactory(WindowFactory factory) {
    std::lock_guard<std::mutex> guard(lock());
    // The old factory is returned so that a caller can put it back later.
    return std::exchange(windowFactory(), std::move(factory));
}

bool DownloadVisualizers::hasWindowFactory() {
    std::lock_guard<std::mutex> guard(lock());
    return static_cast<bool>(windowFactory());
}

std::ostream* DownloadVisualizers::setTextOutput(std::ostream* out) { return textOutput.exchange(out); }

}  // namespace durovoveziz
