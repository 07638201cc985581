#pragma once
// The downloader behind every download client: it joins the download engine,
// the range bookkeeping, the content verifier and the repair engine of one
// download, and relays what the engine and the verifier report to the
// client's listeners as the client's own events.
//
// Two dispatches take part, both borrowed: the internal one, on whose thread
// the engine, the bookkeeping, the repair engine and the sources run, and the
// client one, on which the client's listeners and the verifier hear events.
// Work that must reach the engine from another thread is posted to the
// internal dispatch as a step and awaited. A step posted from the thread of
// the dispatch it goes to runs at once (a thread never waits on itself), an
// error inside a step is raised again to the caller that waited for it, and
// no lock of the downloader is held while a step is awaited.
//
// API:
//   create(context, clientDispatch, eventSource, internalDispatch)
//       the event source is the owning client; it is held weakly, since the
//       client owns the downloader
//   setHeaderVerifier, setContentVerifier, setRepairEngineFactory
//   download(raf)         starts the download (once, on a client thread)
//   addSource(source|url) not on the internal dispatch thread
//   setGoal(goal)
//   close()               on a client thread only; a download that has not
//                         ended by then ends as canceled
//
// State VIRGIN -> STARTED -> DONE, moved atomically and only forward.
//
// Lock order: downloader -> download manager. The downloader's lock guards
// the repair engine, the corrupted ranges and the source set; it is never
// held while a step is awaited or an event fired.

#include "kelvra/DownloaderRepairEngine.h"
#include "kelvra/KelvraDownloader.h"
#include "kelvra/event/ConnectListener.h"
#include "kelvra/event/ConnectSource.h"
#include "kelvra/event/DownloadListener.h"
#include "kelvra/event/DownloadSource.h"
#include "kelvra/event/MetadataDiscoveryListener.h"
#include "kelvra/event/VerificationListener.h"
#include "platform/Monitor.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class URL;
}

namespace kelvra {

namespace verifier {
class ContentVerifier;
class HeaderVerifier;
}  // namespace verifier

class DownloadEngine;
class DownloadManager;
class KelvraContext;
class KelvraDispatch;
class RepairRaf;

class DefaultKelvraDownloader : public KelvraDownloader,
                                public event::VerificationListener,
                                public event::DownloadListener,
                                public event::ConnectListener,
                                public event::MetadataDiscoveryListener,
                                public std::enable_shared_from_this<DefaultKelvraDownloader> {
public:
    static constexpr int32_t VIRGIN = 0;
    static constexpr int32_t STARTED = 1;
    static constexpr int32_t DONE = 2;

    // The engine that re-fetches ranges the verifier found corrupt
    // (kelvra/DownloaderRepairEngine.h).
    using RepairEngine = DownloaderRepairEngine;
    // Makes the repair engine once the file size is known; the default makes
    // a kelvra::RepairEngine. Without a factory no repair engine is made and
    // corrupted ranges are only recorded.
    using RepairEngineFactory = std::function<std::shared_ptr<RepairEngine>(
        const std::shared_ptr<KelvraContext>& context, const std::shared_ptr<KelvraDispatch>& dispatch)>;

    // platform::NullPointerException when the context, the client dispatch,
    // the event source or the internal dispatch is missing.
    template <class Source>
    static std::shared_ptr<DefaultKelvraDownloader> create(std::shared_ptr<KelvraContext> context,
                                                           std::shared_ptr<KelvraDispatch> clientDispatch,
                                                           const std::shared_ptr<Source>& eventSource,
                                                           std::shared_ptr<KelvraDispatch> internalDispatch) {
        return create(std::move(context), std::move(clientDispatch),
                      std::static_pointer_cast<event::DownloadSource>(eventSource),
                      std::static_pointer_cast<event::ConnectSource>(eventSource),
                      std::static_pointer_cast<event::VerificationSource>(eventSource), std::move(internalDispatch));
    }
    static std::shared_ptr<DefaultKelvraDownloader> create(std::shared_ptr<KelvraContext> context,
                                                           std::shared_ptr<KelvraDispatch> clientDispatch,
                                                           const std::shared_ptr<event::DownloadSource>& asDownload,
                                                           const std::shared_ptr<event::ConnectSource>& asConnect,
                                                           const std::shared_ptr<event::VerificationSource>& asVerification,
                                                           std::shared_ptr<KelvraDispatch> internalDispatch);

    ~DefaultKelvraDownloader() override;
    DefaultKelvraDownloader(const DefaultKelvraDownloader&) = delete;
    DefaultKelvraDownloader& operator=(const DefaultKelvraDownloader&) = delete;

    void setHeaderVerifier(std::shared_ptr<verifier::HeaderVerifier> hv);
    void setContentVerifier(std::shared_ptr<verifier::ContentVerifier> cv);
    void setRepairEngineFactory(RepairEngineFactory factory);
    std::shared_ptr<verifier::HeaderVerifier> getHeaderVerifier() const;
    std::shared_ptr<verifier::ContentVerifier> getContentVerifier() const;
    const std::shared_ptr<KelvraDispatch>& getInternalDispatch() const { return dispatch_; }
    const std::shared_ptr<KelvraDispatch>& getClientDispatch() const { return clientDispatch_; }
    const std::shared_ptr<DownloadManager>& getDownloadManager() const { return downloadManager_; }
    const std::shared_ptr<DownloadEngine>& getEngine() const { return engine_; }
    std::shared_ptr<RepairEngine> getRepairEngine() const;
    std::shared_ptr<RepairRaf> getRepairRaf() const;
    // A copy of the corrupted ranges recorded while no repair engine exists.
    util::RangeSet getCorrupted() const;
    int32_t getState() const { return state_.load(); }

    // Fails when a posted step fails (the engine's refusal included), when
    // the wait for one is interrupted before it ran
    // (platform::InterruptedIOException: the start has failed), and
    // when the header verifier is missing ("HeaderVerifier isn't set") or a
    // known size comes without a content verifier ("ContentVerifier must be
    // set when HeaderVerifier has known file size.").
    void download(std::shared_ptr<io::PrivilegedReaderCommittableRaf> raf) override;
    // Fails with the error of the registration step (a refused source).
    void addSource(std::shared_ptr<RangeSource> source) override;
    void addSource(const platform::URL& url);
    void setGoal(const util::RangeSet& goal);
    void close() override;

    // VerificationListener (client dispatch).
    void bytesVerified(const event::VerificationEvent& e) override;
    void bytesCorrupted(const event::VerificationEvent& e) override;
    void verificationCompleted(const event::VerificationEvent& e) override;
    void verificationFailed(const event::VerificationEvent& e) override;
    void verificationCanceled(const event::VerificationEvent& e) override;
    void verificationStalled(const event::VerificationEvent& e) override;
    // DownloadListener (internal dispatch; engine and repair engine).
    void bytesReceived(const event::DownloadEvent& e) override;
    void downloadCompleted(const event::DownloadEvent& e) override;
    void downloadFailed(const event::DownloadEvent& e) override;
    void downloadCanceled(const event::DownloadEvent& e) override;
    void downloadStalled(const event::DownloadEvent& e) override;
    // ConnectListener (internal dispatch).
    void connected(const event::ConnectEvent& e) override;
    void connectFailed(const event::ConnectEvent& e) override;
    void connectCanceled(const event::ConnectEvent& e) override;
    void connectStalled(const event::ConnectEvent& e) override;
    // MetadataDiscoveryListener (manager on the internal dispatch, verifier
    // on the client dispatch).
    void fileSizeDiscovered(const event::MetadataDiscoveryEvent& e) override;
    void verificationMetadataMatchesAuthority(const event::MetadataDiscoveryEvent& e) override;

private:
    DefaultKelvraDownloader(std::shared_ptr<KelvraContext> context, std::shared_ptr<KelvraDispatch> clientDispatch,
                            std::shared_ptr<KelvraDispatch> internalDispatch);

    // What an interrupted wait for a posted step does with the step.
    enum class Interrupted {
        // The step still runs later; an error it raises then is logged.
        GO_ON,
        // A step that has not begun never runs; one that has begun is waited
        // for to its end (its outcome is the caller's), and the thread's
        // interrupt flag is set again.
        ABANDON,
    };
    // Runs the step on the dispatch's thread and waits for it (at once when
    // called on that thread). An error of the step is raised here. An
    // interrupted wait is logged with the message; post then returns false
    // unless the step ran to its end (the interrupt flag is then set again).
    bool post(const std::shared_ptr<KelvraDispatch>& dispatch, const std::function<void()>& step,
              const char* interruptedMessage, Interrupted onInterrupt = Interrupted::GO_ON);
    // Moves the state to DONE; true only for the call that moved it.
    bool finish();
    void setRepairEngine(int64_t fileSize);
    // The repair engine, once the size is known, with the sources listed so
    // far and the ranges found corrupt before it; on the internal dispatch
    // thread, where the sources are handed to it.
    void makeRepairEngine();
    void removeDispatchListeners();
    void removeClientListeners();
    void relayEnd(const std::string& name, std::exception_ptr error);

    mutable platform::Monitor lock_;
    std::atomic<int32_t> state_{VIRGIN};
    std::shared_ptr<verifier::HeaderVerifier> hv_;
    std::shared_ptr<verifier::ContentVerifier> cv_;
    std::vector<std::shared_ptr<RangeSource>> rangeSources_;
    // The sources handed to the repair engine; internal dispatch thread only.
    std::vector<std::shared_ptr<RangeSource>> repairSources_;
    RepairEngineFactory repairEngineFactory_;
    std::shared_ptr<RepairEngine> repairEngine_;
    std::shared_ptr<RepairRaf> repairRaf_;
    std::optional<util::RangeSet> corrupted_;
    bool clientListenersAdded_ = false;
    bool cvMetadataListenerAdded_ = false;
    bool dispatchListenersAdded_ = false;
    bool closed_ = false;

    const std::shared_ptr<KelvraContext> context_;
    const std::shared_ptr<KelvraDispatch> clientDispatch_;
    std::weak_ptr<event::DownloadSource> downloadSource_;
    std::weak_ptr<event::ConnectSource> connectSource_;
    std::weak_ptr<event::VerificationSource> verificationSource_;
    const std::shared_ptr<KelvraDispatch> dispatch_;
    std::shared_ptr<DownloadEngine> engine_;
    std::shared_ptr<DownloadManager> downloadManager_;
};

}  // namespace kelvra
