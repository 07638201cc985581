#pragma once
// One multi-source ranged download into one data file, as the rest of the
// engine sees it. The client owns the download's configuration and
// downloader, borrows or owns its two dispatches and its timer, keeps the
// download's outward state, commits verified bytes to the data file for its
// readers and hands out streams over that file.
//
// API:
//   create(clientDispatch, internalDispatch, timer)  the caller keeps those
//   getInstance()             with dispatches and a timer of its own, ended
//                             at close
//   setProperty/getProperty, setHeaderVerifier, setContentVerifier,
//   addSource(url), add/remove{Download,Connect,Verification}Listener
//                             without the client's lock
//   schedule(ranges)          a flow of the range bookkeeping
//   downloadOnDemand(file)    starts the download (default data file when none;
//                             when the header verifier names a content hash,
//                             with a journal of the written ranges in
//                             tmp/<name>.prop of the data directory, emptied
//                             at the start and never read back; a download
//                             that fails or is canceled with nothing in its
//                             journal leaves neither file behind at close)
//   openStream()              a reader of committed bytes from position 0
//   finishDownload()          waits for the end; the goal, or the failure
//   close(waitForStreams)     ends everything; CLOSED
//
// States NOT_STARTED 0 -> STARTED 1 -> COMPLETED 2 | FAILED 3 | CANCELED 4
// -> CLOSED 5; they only increase.
//
// Threads: the client dispatch's thread never blocks on the client's lock:
// the internal listeners hand every state change and the commits of verified
// bytes to the default thread pool, commit the end of the file without that
// lock, and finishDownload and close refuse to run on it. The client's lock
// is released while close waits for the downloader, for the readers'
// streams and for the end of the download, and while it ends the
// dispatches and the timer.
//
// Lifetime: the client holds its internal listeners, which point back to it
// only weakly; close takes off the ones still registered.

#include "io/AccessSource.h"
#include "io/ByteSchedulable.h"
#include "kelvra/event/ConnectSource.h"
#include "kelvra/event/DownloadSource.h"
#include "kelvra/event/VerificationSource.h"
#include "platform/Monitor.h"
#include "util/Range.h"
#include "util/RangeSet.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace io {
class FileRaf;
class InputStreamTracker;
class JournalingRaf;
class PrivilegedReaderCommittableRaf;
class Raf;
}  // namespace io

namespace platform {
class InputStream;
class URL;
}  // namespace platform

namespace util {
class NameableTimer;
}

namespace kelvra {

namespace event {
class ConnectListener;
class DownloadListener;
class VerificationListener;
}  // namespace event

namespace verifier {
class ContentVerifier;
class HeaderVerifier;
}  // namespace verifier

class DefaultKelvraDownloader;
class KelvraContext;
class KelvraDispatch;

class KelvraClient : public event::DownloadSource,
                     public event::ConnectSource,
                     public event::VerificationSource,
                     public io::AccessSource,
                     public io::ByteSchedulable,
                     public std::enable_shared_from_this<KelvraClient> {
public:
    static constexpr int32_t NOT_STARTED = 0;
    static constexpr int32_t STARTED = 1;
    static constexpr int32_t COMPLETED = 2;
    static constexpr int32_t FAILED = 3;
    static constexpr int32_t CANCELED = 4;
    static constexpr int32_t CLOSED = 5;

    // Held by the default data file's AntiHoleRaf at most.
    static constexpr int32_t MAX_BUFFER_SIZE = 524288;
    // Named in the log line of an unexpected failure.
    static constexpr const char* SUPPORT_ADDRESS = "support@kelvra.com";
    // The default data files are named this prefix + a number + ".tmp" in
    // the data directory's "tmp", so that the client can tell its own
    // temporary files from every other file there.
    static constexpr const char* TEMP_FILE_PREFIX = "kelvra-download-";

    // Removes from dir the client's temporary data files that earlier runs
    // left behind (a run that crashed never closed them): regular files
    // named as above (never links), owned by this user and with no other
    // link, that no journal (".prop") in dir names and that no running
    // client holds (each client holds a shared lock on its file). When a
    // journal there cannot be read nothing is removed, as it might name
    // any of them. A folder that is a symbolic link is not entered. Returns
    // the number of files removed; never fails. The first default data file
    // of a process runs it on the data directory's "tmp", once per folder.
    static int32_t removeOrphanedTempFiles(const std::filesystem::path& dir);

    // The client's internal listeners, defined in KelvraClient.cpp, their one user.
    class EndListener;
    class FileSizeListener;
    class VerifiedBytesListener;

    static std::shared_ptr<KelvraClient> create(std::shared_ptr<KelvraDispatch> clientDispatch,
                                                std::shared_ptr<KelvraDispatch> internalDispatch,
                                                std::shared_ptr<util::NameableTimer> timer);
    static std::shared_ptr<KelvraClient> getInstance();

    ~KelvraClient() override;
    KelvraClient(const KelvraClient&) = delete;
    KelvraClient& operator=(const KelvraClient&) = delete;

    std::optional<std::string> setProperty(const std::string& key, const std::string& value);
    std::optional<std::string> getProperty(const std::string& key) const;
    void setHeaderVerifier(std::shared_ptr<verifier::HeaderVerifier> hv);
    void setContentVerifier(std::shared_ptr<verifier::ContentVerifier> cv);
    // A URL equal to one added before (URL::operator==: the fragment counts)
    // adds nothing: a second source of the same URL would only fetch the
    // same bytes from the same server side by side.
    void addSource(const platform::URL& url);

    void addDownloadListener(const std::shared_ptr<event::DownloadListener>& l);
    void removeDownloadListener(const std::shared_ptr<event::DownloadListener>& l);
    void addConnectListener(const std::shared_ptr<event::ConnectListener>& l);
    void removeConnectListener(const std::shared_ptr<event::ConnectListener>& l);
    void addVerificationListener(const std::shared_ptr<event::VerificationListener>& l);
    void removeVerificationListener(const std::shared_ptr<event::VerificationListener>& l);

    void schedule(const util::RangeSet& ranges) override;
    void schedule(const util::Range& range) override;
    void schedule(const std::vector<util::Range>& ranges) override;

    void downloadOnDemand(std::shared_ptr<io::Raf> raf = nullptr);
    std::shared_ptr<platform::InputStream> openStream();
    util::RangeSet finishDownload();
    void close(bool waitForStreams);
    void close() { close(false); }

    int32_t getState() const;
    bool isClosed() const;
    platform::Monitor& getLock() const { return lock_; }

    const std::shared_ptr<DefaultKelvraDownloader>& getDownloader() const { return downloader_; }
    const std::shared_ptr<KelvraContext>& getContext() const { return context_; }
    const std::shared_ptr<KelvraDispatch>& getClientDispatch() const { return clientDispatch_; }
    const std::shared_ptr<KelvraDispatch>& getInternalDispatch() const { return internalDispatch_; }
    std::shared_ptr<io::PrivilegedReaderCommittableRaf> getDataFile() const;
    int32_t getOpenStreamCount() const;

    std::string toString() const override;

private:
    KelvraClient(std::shared_ptr<KelvraDispatch> clientDispatch, std::shared_ptr<KelvraDispatch> internalDispatch,
                 std::shared_ptr<util::NameableTimer> timer);

    std::shared_ptr<io::Raf> createDefaultRaf();
    // Run on pool threads.
    void setCompleted();
    void setEnded(int32_t newState, std::exception_ptr error);
    void commitVerified(const util::Range& r);
    // Verified ranges wait in commitQueue_ for one pool task that commits
    // them, so that a burst of verified ranges costs one hand-off to the
    // pool rather than one each.
    void queueCommit(const util::Range& r);
    void drainCommits();
    void commitFrom(int64_t size);
    std::shared_ptr<io::PrivilegedReaderCommittableRaf> dataFile() const;
    void runOnPool(std::function<void()> task);
    void removeInternalListeners();
    // After the data file's close: a download that ended failed or canceled
    // with nothing in its journal leaves nothing worth resuming, so the kept
    // file and the journal go. Caller holds the client's lock.
    void discardUnresumableFile();
    void releaseTempFileLock();

    mutable platform::Monitor lock_;
    std::atomic<int32_t> state_{NOT_STARTED};
    // The state the download ended in (COMPLETED, FAILED or CANCELED), kept
    // when close() moves on to CLOSED; NOT_STARTED while it has not ended.
    int32_t endState_ = NOT_STARTED;
    bool closing_ = false;
    // Set under both the client's lock and dataFileLock_; read under either.
    // The dispatch thread and the commit tasks take only dataFileLock_.
    mutable std::mutex dataFileLock_;
    std::shared_ptr<io::PrivilegedReaderCommittableRaf> prraf_;
    // The verifiers are set without the client's lock and read on the client
    // dispatch's thread, which must never wait for the client's lock.
    std::mutex verifierLock_;
    std::mutex commitQueueLock_;
    // The URLs given to addSource.
    std::mutex sourceUrlsLock_;
    std::vector<platform::URL> sourceUrls_;
    util::RangeSet commitQueue_;
    bool commitDrainScheduled_ = false;
    std::shared_ptr<verifier::HeaderVerifier> hv_;
    std::shared_ptr<verifier::ContentVerifier> cv_;
    std::exception_ptr downloadException_;
    std::exception_ptr cleanupException_;
    bool cleanupClientDispatch_ = false;
    bool cleanupInternalDispatch_ = false;
    bool cleanupTimer_ = false;
    // The default data file's journal and file, when it has a journal.
    std::shared_ptr<io::JournalingRaf> journaling_;
    std::shared_ptr<io::FileRaf> journalledFile_;
    // A descriptor holding a shared lock on the default data file while the
    // download may still use it; -1 when none.
    int tempFileLock_ = -1;

    // The client holds its internal listeners; they point back only weakly.
    std::shared_ptr<EndListener> endListener_;
    std::shared_ptr<FileSizeListener> fileSizeListener_;
    std::shared_ptr<VerifiedBytesListener> verifiedBytesListener_;

    const std::shared_ptr<KelvraDispatch> clientDispatch_;
    const std::shared_ptr<KelvraDispatch> internalDispatch_;
    const std::shared_ptr<util::NameableTimer> timer_;
    std::shared_ptr<KelvraContext> context_;
    std::unique_ptr<io::InputStreamTracker> tracker_;
    std::shared_ptr<DefaultKelvraDownloader> downloader_;
};

}  // namespace kelvra
