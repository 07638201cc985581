#pragma once
// Helpers for the tests that drive a download engine directly: a connection
// that never answers, running code on its dispatch thread, and the set-up that starts a download (sources,
// goal, one flow, verifier, go) in one step on that thread.

#include "kelvra/DownloadEngine.h"
#include "kelvra/DownloadManager.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RangeSource.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "io/Raf.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/Monitor.h"
#include "platform/URL.h"
#include "platform/URLStreamHandler.h"
#include "util/RangeSet.h"

#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace enginetest {

// A connection that blocks in connect until its request is canceled (the
// worker is interrupted) or it is disconnected.
class GateConnection : public platform::HttpURLConnection {
public:
    explicit GateConnection(const platform::URL& url) : platform::HttpURLConnection(url) {}
    void connect() override {
        platform::Synchronized sync(monitor_);
        while (!disconnected_) {
            try {
                monitor_.wait();
            } catch (const platform::InterruptedException& e) {
                throw platform::InterruptedIOException(e.what());
            }
        }
        throw platform::IOException("disconnected");
    }
    void disconnect() override {
        platform::Synchronized sync(monitor_);
        disconnected_ = true;
        monitor_.notifyAll();
    }
    bool usingProxy() override { return false; }

private:
    platform::Monitor monitor_;
    bool disconnected_ = false;
};

class GateHandler : public platform::URLStreamHandler {
public:
    std::shared_ptr<platform::URLConnection> openConnection(const platform::URL& u) override {
        return std::make_shared<GateConnection>(u);
    }
};

// Runs the body on the dispatch thread, waits for it and raises its failure
// on the caller's thread.
inline void onDispatch(kelvra::KelvraDispatch& dispatch, const std::function<void()>& body) {
    std::exception_ptr failure;
    dispatch.invokeAndWait([&] {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
}

// On the dispatch thread: adds the sources, sets the goal and schedules it as
// one flow, hands the engine the verifier and starts it on the data file.
inline void startDownload(kelvra::KelvraDispatch& dispatch, kelvra::DownloadEngine& engine,
                          const std::shared_ptr<kelvra::DownloadManager>& manager,
                          const std::vector<std::shared_ptr<kelvra::RangeSource>>& sources,
                          const std::shared_ptr<kelvra::verifier::HeaderVerifier>& verifier,
                          const std::shared_ptr<io::Raf>& raf, const util::RangeSet& goal) {
    onDispatch(dispatch, [&] {
        for (const auto& s : sources) engine.addRangeSource(s);
        manager->setGoal(goal);
        manager->schedule(goal);
        engine.setHeaderVerifier(verifier);
        engine.go(raf, manager);
    });
}

}  // namespace enginetest
