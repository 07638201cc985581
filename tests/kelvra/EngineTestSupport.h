#pragma once
// Helpers for the tests that drive a download engine directly: running code
// on its dispatch thread, and the set-up that starts a download (sources,
// goal, one flow, verifier, go) in one step on that thread.

#include "kelvra/DownloadEngine.h"
#include "kelvra/DownloadManager.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RangeSource.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "io/Raf.h"
#include "util/RangeSet.h"

#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace enginetest {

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
