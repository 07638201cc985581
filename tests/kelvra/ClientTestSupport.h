#pragma once
// Helpers for the downloader and client tests: a recorder of the end events
// a client's listeners hear, and a bounded run of a call that may block.

#include "kelvra/event/DownloadAdapter.h"
#include "kelvra/event/DownloadEvent.h"
#include "support/TestText.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace clienttest {

using testsupport::messageOf;

// Records the end events (completed, failed, canceled) with their errors.
class EndRecorder : public kelvra::event::DownloadAdapter {
public:
    struct End {
        std::string operation;
        std::exception_ptr error;
    };
    void downloadCompleted(const kelvra::event::DownloadEvent& e) override { add("downloadCompleted", e); }
    void downloadFailed(const kelvra::event::DownloadEvent& e) override { add("downloadFailed", e); }
    void downloadCanceled(const kelvra::event::DownloadEvent& e) override { add("downloadCanceled", e); }

    std::vector<End> ends() {
        std::lock_guard l(mutex_);
        return ends_;
    }
    bool waitForEnds(size_t n, std::chrono::milliseconds limit) {
        std::unique_lock l(mutex_);
        return cv_.wait_for(l, limit, [&] { return ends_.size() >= n; });
    }

private:
    void add(const char* op, const kelvra::event::DownloadEvent& e) {
        std::lock_guard l(mutex_);
        ends_.push_back({op, e.getException()});
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<End> ends_;
};

// Runs the call on a thread of its own and waits at most the limit. The
// outcome: "timeout", "ok", or the message of what the call raised. A call
// that times out is left running (the test has failed then).
class Bounded {
public:
    static std::string run(std::function<void()> call, std::chrono::milliseconds limit) {
        auto state = std::make_shared<State>();
        std::thread([state, call = std::move(call)] {
            std::string outcome = "ok";
            try {
                call();
            } catch (const std::exception& e) {
                outcome = e.what();
            }
            std::lock_guard l(state->mutex);
            state->outcome = outcome;
            state->done = true;
            state->cv.notify_all();
        }).detach();
        std::unique_lock l(state->mutex);
        if (!state->cv.wait_for(l, limit, [&] { return state->done; })) return "timeout";
        return state->outcome;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::string outcome;
    };
};

}  // namespace clienttest
