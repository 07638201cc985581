#pragma once
// Fixtures for the tests of range sources and schedulers: a settable clock, a
// timer that only records what it is given, a way to run code on the
// download's dispatch thread with its failures brought back, and builders for
// the connect and snarf events a range request fires.

#include "io/BlackHoleRaf.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RangeDownloader.h"
#include "kelvra/event/ConnectEvent.h"
#include "kelvra/event/SnarfEvent.h"
#include "net/EndToEndHeaders.h"
#include "util/TimerTask.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sourcetest {

// Milliseconds since the epoch, moved by the test.
class FakeClock {
public:
    explicit FakeClock(int64_t start = 1'000'000'000'000) : now_(start) {}
    int64_t now() const { return now_.load(); }
    void advance(int64_t ms) { now_ += ms; }
    std::function<int64_t()> fn() {
        return [this] { return now_.load(); };
    }

private:
    std::atomic<int64_t> now_;
};

// Records scheduled tasks instead of running them; the test runs them, on
// its own thread, as the timer thread would.
class FakeTimer {
public:
    struct Entry {
        std::shared_ptr<util::TimerTask> task;
        int64_t delay;
    };

    std::function<void(const std::shared_ptr<util::TimerTask>&, int64_t)> fn() {
        return [this](const std::shared_ptr<util::TimerTask>& task, int64_t delay) {
            std::lock_guard l(mutex_);
            entries_.push_back({task, delay});
        };
    }
    std::vector<Entry> take() {
        std::lock_guard l(mutex_);
        return std::exchange(entries_, {});
    }
    size_t size() {
        std::lock_guard l(mutex_);
        return entries_.size();
    }

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// A dispatch and a context, with helpers to run code on the dispatch thread.
class DispatchFixture {
public:
    DispatchFixture() : dispatch(std::make_shared<kelvra::KelvraDispatch>()), context(std::make_shared<kelvra::KelvraContext>()) {}
    ~DispatchFixture() {
        if (dispatch->getState() <= util::ReflectiveEventDispatch::RUNNING) dispatch->close();
    }

    // Runs f on the dispatch thread and returns its result; what it throws
    // is thrown here.
    template <typename F>
    auto run(F f) -> decltype(f()) {
        std::exception_ptr error;
        if constexpr (std::is_void_v<decltype(f())>) {
            dispatch->invokeAndWait([&] {
                try {
                    f();
                } catch (...) {
                    error = std::current_exception();
                }
            });
            if (error) std::rethrow_exception(error);
        } else {
            std::optional<decltype(f())> result;
            dispatch->invokeAndWait([&] {
                try {
                    result.emplace(f());
                } catch (...) {
                    error = std::current_exception();
                }
            });
            if (error) std::rethrow_exception(error);
            return std::move(*result);
        }
    }
    // Waits until every event fired so far has been delivered.
    void drain() {
        dispatch->invokeAndWait([] {});
    }

    // The message of what f throws ("" when it throws nothing).
    template <typename F>
    static std::string failureOf(F f) {
        try {
            f();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    std::shared_ptr<kelvra::KelvraDispatch> dispatch;
    std::shared_ptr<kelvra::KelvraContext> context;
    std::shared_ptr<io::Raf> raf = std::make_shared<io::BlackHoleRaf>("rw");
};

inline std::shared_ptr<const net::EndToEndHeaders> headers(int32_t code,
                                                           std::vector<std::pair<std::string, std::string>> lines = {},
                                                           const char* method = "GET") {
    auto h = std::make_shared<net::EndToEndHeaders>(code, std::string("Status"), std::string(method));
    for (auto& [name, value] : lines) h->addHeader(name, value);
    return h;
}

inline std::shared_ptr<const kelvra::event::ConnectEvent> connectedEvent(
    const std::shared_ptr<kelvra::RangeDownloader>& rd, int64_t connectTime,
    std::shared_ptr<const net::EndToEndHeaders> hh = nullptr) {
    return std::make_shared<kelvra::event::ConnectEvent>(rd, rd->getUrl(), std::move(hh), connectTime);
}

inline std::shared_ptr<const kelvra::event::ConnectEvent> connectEvent(const std::shared_ptr<kelvra::RangeDownloader>& rd,
                                                                       std::shared_ptr<const net::EndToEndHeaders> hh = nullptr) {
    return std::make_shared<kelvra::event::ConnectEvent>(rd, rd->getUrl(), std::move(hh),
                                                         std::make_exception_ptr(std::runtime_error("connect")));
}

inline std::shared_ptr<const kelvra::event::SnarfEvent> snarfEvent(const std::shared_ptr<kelvra::RangeDownloader>& rd,
                                                                   std::shared_ptr<const net::EndToEndHeaders> hh = nullptr) {
    return std::make_shared<kelvra::event::SnarfEvent>(rd, rd->getUrl(), std::move(hh));
}

inline std::shared_ptr<const kelvra::event::SnarfEvent> bytesEvent(const std::shared_ptr<kelvra::RangeDownloader>& rd,
                                                                   util::Range r, std::optional<util::Range> contentRange) {
    return std::make_shared<kelvra::event::SnarfEvent>(rd, rd->getUrl(), nullptr, r, contentRange);
}

inline std::shared_ptr<const kelvra::event::SnarfEvent> failedEvent(const std::shared_ptr<kelvra::RangeDownloader>& rd,
                                                                    std::shared_ptr<const net::EndToEndHeaders> hh,
                                                                    bool fatal) {
    return std::make_shared<kelvra::event::SnarfEvent>(
        rd, rd->getUrl(), std::move(hh), std::make_exception_ptr(std::runtime_error("failed")), fatal);
}

}  // namespace sourcetest
