#include "kelvra/KelvraClient.h"

#include "io/AntiHoleRaf.h"
#include "io/BlackHoleRaf.h"
#include "io/ExceptionRaf.h"
#include "io/FileRaf.h"
#include "io/InputStreamTracker.h"
#include "io/Journal.h"
#include "io/JournalingRaf.h"
#include "io/LazyRenameRaf.h"
#include "io/PrivilegedReaderCommittableRaf.h"
#include "io/ProfilingRaf.h"
#include "io/RafInputStream.h"
#include "io/SchedulingInputStream.h"
#include "io/TempRaf.h"
#include "kelvra/DefaultKelvraDownloader.h"
#include "kelvra/DownloadManager.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/event/ConnectAdapter.h"
#include "kelvra/event/ConnectEvent.h"
#include "kelvra/event/DownloadAdapter.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/event/VerificationAdapter.h"
#include "kelvra/event/VerificationEvent.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "kelvra/verifier/PrivilegedReaderRaf.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "platform/Logging.h"
#include "platform/URL.h"
#include "util/FileUtil.h"
#include "util/NameableTimer.h"
#include "util/AsyncPersistentProps.h"
#include "util/ThreadPool.h"
#include "util/Util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

namespace kelvra {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.kelvra.KelvraClient");
    return log;
}


bool isIOException(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const platform::IOException&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isTrue(const std::optional<std::string>& v) {
    if (!v) return false;
    std::string s = *v;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s == "true";
}

// The emptied journal for a content-hash name, or none when the download is
// to run without one. The name comes from a header verifier, that is from
// outside: a name that could lead out of the journal folder only costs the
// journal, not the download. A failure to make the folder or the file ends
// the start (platform::IllegalStateException).
std::shared_ptr<io::Journal> openJournal(const std::string& name) {
    try {
        io::Journal::getJournalFile(name);
    } catch (const platform::IllegalArgumentException& e) {
        LOG4CXX_WARN(logger(), "No journal for this download: " << e.what());
        return nullptr;
    }
    try {
        return io::Journal::openEmpty(name);
    } catch (const platform::IOException& e) {
        LOG4CXX_WARN(logger(), "Exception reading journal file. " << platform::describe(e));
        return nullptr;
    }
}

namespace fs = std::filesystem;

// Closes a descriptor when it goes out of scope.
class ScopedFd {
public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// prefix, an optional "-", at most ten digits, ".tmp": what createTempFileNamed
// makes from the client's prefix and nothing else.
bool isClientTempFileName(const std::string& name) {
    const std::string_view prefix = KelvraClient::TEMP_FILE_PREFIX;
    const std::string_view suffix = ".tmp";
    if (name.size() <= prefix.size() + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    std::string_view number(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
    if (number.front() == '-') number.remove_prefix(1);
    return !number.empty() && number.size() <= 10 &&
           std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The file a journal in the folder names, or none; platform::IOException
// when the journal cannot be read, platform::IllegalArgumentException when
// it is not in the property-file form. A link in place of a journal is no
// journal of the client's: none.
std::optional<std::string> journalTarget(int dirFd, const std::string& name) {
    constexpr off_t MAX_JOURNAL_SIZE = 1 << 20;
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP || err == ENOENT) return std::nullopt;
        throw platform::IOException(name + ": " + std::strerror(err));
    }
    ScopedFd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw platform::IOException(name + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_size > MAX_JOURNAL_SIZE) throw platform::IOException(name + ": too large for a journal");
    std::string bytes;
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw platform::IOException(name + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<size_t>(n));
        if (bytes.size() > static_cast<size_t>(MAX_JOURNAL_SIZE))
            throw platform::IOException(name + ": too large for a journal");
    }
    util::AsyncPersistentProps::Table table;
    util::AsyncPersistentProps::parse(bytes, table);
    auto it = table.find(io::Journal::FILE_KEY);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// The data directory's "tmp" is cleaned once per process and folder, before
// the first default data file there is made. The lock is held through the
// clean-up, so no client of this process makes its file there meanwhile.
void removeOrphanedTempFilesOnce() {
    const auto data = util::FileUtil::getBelmoorDir();
    if (!data) return;
    const fs::path dir = (*data / "tmp").lexically_normal();
    static std::mutex sweepLock;
    // Leaked: clients may start on threads that outlive static destruction.
    static auto* swept = new std::set<std::string>();
    std::lock_guard<std::mutex> guard(sweepLock);
    if (!swept->insert(dir.string()).second) return;
    KelvraClient::removeOrphanedTempFiles(dir);
}

// A shared lock on the file, held by the returned descriptor (-1 when it
// cannot be had: the file then merely lacks that protection).
int lockShared(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void discardJournal(io::Journal& journal) {
    const auto file = journal.getFile();
    try {
        journal.close();
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Closing an unused journal failed: " << platform::describe(e));
    }
    std::error_code ec;
    std::filesystem::remove(file, ec);
}

}  // namespace

// --- internal listeners -----------------------------------------------------

// Hears the first end of the client's download (completed, failed or
// canceled), takes itself off the client dispatch, and moves the client's
// state on a pool thread, never on the dispatch thread.
class KelvraClient::EndListener : public event::DownloadAdapter,
                                  public std::enable_shared_from_this<KelvraClient::EndListener> {
public:
    explicit EndListener(const std::shared_ptr<KelvraClient>& client) : client_(client) {}

    void downloadCompleted(const event::DownloadEvent& e) override;
    void downloadFailed(const event::DownloadEvent& e) override;
    void downloadCanceled(const event::DownloadEvent& e) override;

    // Takes the registration off unless another call did; true when this call did.
    bool unregister();
    // The operations it is registered for.
    static const std::vector<std::string>& names();
    std::shared_ptr<KelvraClient> client() const;

private:
    std::atomic<bool> registered_{true};
    // The client holds the listener; a client that is gone has no state to move.
    std::weak_ptr<KelvraClient> client_;
};

// At the first authoritative connection of the client's download, commits
// everything from the stated file size upward, so that readers past the end
// are released early, then takes itself off the client dispatch.
class KelvraClient::FileSizeListener : public event::ConnectAdapter,
                                       public std::enable_shared_from_this<KelvraClient::FileSizeListener> {
public:
    explicit FileSizeListener(const std::shared_ptr<KelvraClient>& client) : client_(client) {}

    void connected(const event::ConnectEvent& e) override;

    bool unregister();

private:
    std::atomic<bool> registered_{true};
    // The client holds the listener.
    std::weak_ptr<KelvraClient> client_;
};

// Commits every verified range of the client's data file (on a pool thread),
// so that its readers may take the bytes; takes itself off the client
// dispatch when the verification completes.
class KelvraClient::VerifiedBytesListener : public event::VerificationAdapter,
                                            public std::enable_shared_from_this<KelvraClient::VerifiedBytesListener> {
public:
    explicit VerifiedBytesListener(const std::shared_ptr<KelvraClient>& client) : client_(client) {}

    void bytesVerified(const event::VerificationEvent& e) override;
    void verificationCompleted(const event::VerificationEvent& e) override;

    bool unregister();

private:
    std::atomic<bool> registered_{true};
    // The client holds the listener.
    std::weak_ptr<KelvraClient> client_;
};

// The listeners point back to the client only weakly: the client holds them
// (and the dispatch does while they are registered), so a client that nobody
// holds any more goes away even when close was never called. None of them
// takes the client's lock on the dispatch thread.

std::shared_ptr<KelvraClient> KelvraClient::EndListener::client() const { return client_.lock(); }

const std::vector<std::string>& KelvraClient::EndListener::names() {
    // Only the ends: the download's progress events are then relayed to the
    // client dispatch only for listeners of the client's own users.
    static const std::vector<std::string> ends{"downloadCompleted", "downloadFailed", "downloadCanceled"};
    return ends;
}

bool KelvraClient::EndListener::unregister() {
    if (!registered_.exchange(false)) return false;
    if (auto c = client_.lock()) c->clientDispatch_->removeDownloadListener(*c, shared_from_this(), names());
    return true;
}

void KelvraClient::EndListener::downloadCompleted(const event::DownloadEvent&) {
    auto c = client_.lock();
    if (!c || !unregister()) return;
    c->runOnPool([c] { c->setCompleted(); });
}

void KelvraClient::EndListener::downloadFailed(const event::DownloadEvent& e) {
    auto c = client_.lock();
    if (!c || !unregister()) return;
    auto error = e.getException();
    c->runOnPool([c, error] { c->setEnded(FAILED, error); });
}

void KelvraClient::EndListener::downloadCanceled(const event::DownloadEvent& e) {
    auto c = client_.lock();
    if (!c || !unregister()) return;
    auto error = e.getException();
    c->runOnPool([c, error] { c->setEnded(CANCELED, error); });
}

bool KelvraClient::FileSizeListener::unregister() {
    if (!registered_.exchange(false)) return false;
    if (auto c = client_.lock()) c->clientDispatch_->removeConnectListener(*c, shared_from_this());
    return true;
}

void KelvraClient::FileSizeListener::connected(const event::ConnectEvent& e) {
    auto c = client_.lock();
    if (!c) return;
    std::shared_ptr<verifier::HeaderVerifier> hv;
    {
        std::lock_guard<std::mutex> guard(c->verifierLock_);
        hv = c->hv_;
    }
    if (!hv || !e.getURL() || !hv->isAuthoritative(*e.getURL())) return;
    const int64_t size = e.getHeaders() ? verifier::SimpleHeaderVerifier::statedFileSize(*e.getHeaders()) : -1;
    // Only the first authoritative connection counts, also when it states no size.
    if (!unregister()) return;
    if (size >= 0) c->commitFrom(size);
}

bool KelvraClient::VerifiedBytesListener::unregister() {
    if (!registered_.exchange(false)) return false;
    if (auto c = client_.lock()) c->clientDispatch_->removeVerificationListener(*c, shared_from_this());
    return true;
}

void KelvraClient::VerifiedBytesListener::bytesVerified(const event::VerificationEvent& e) {
    if (!e.getRange()) return;
    if (auto c = client_.lock()) c->queueCommit(*e.getRange());
}

void KelvraClient::VerifiedBytesListener::verificationCompleted(const event::VerificationEvent&) { unregister(); }

// --- construction ------------------------------------------------------------

KelvraClient::KelvraClient(std::shared_ptr<KelvraDispatch> clientDispatch,
                           std::shared_ptr<KelvraDispatch> internalDispatch,
                           std::shared_ptr<util::NameableTimer> timer)
    : clientDispatch_(std::move(clientDispatch)),
      internalDispatch_(std::move(internalDispatch)),
      timer_(std::move(timer)) {
    if (!clientDispatch_) throw platform::NullPointerException("clientDispatch");
    if (!internalDispatch_) throw platform::NullPointerException("internalDispatch");
    context_ = std::make_shared<KelvraContext>(timer_);
    tracker_ = std::make_unique<io::InputStreamTracker>(clientDispatch_, static_cast<const io::AccessSource*>(this));
}

std::shared_ptr<KelvraClient> KelvraClient::create(std::shared_ptr<KelvraDispatch> clientDispatch,
                                                   std::shared_ptr<KelvraDispatch> internalDispatch,
                                                   std::shared_ptr<util::NameableTimer> timer) {
    std::shared_ptr<KelvraClient> c(new KelvraClient(std::move(clientDispatch), std::move(internalDispatch),
                                                     std::move(timer)));
    c->downloader_ = DefaultKelvraDownloader::create(c->context_, c->clientDispatch_, c, c->internalDispatch_);
    return c;
}

std::shared_ptr<KelvraClient> KelvraClient::getInstance() {
    auto clientDispatch = std::make_shared<KelvraDispatch>();
    auto internalDispatch = std::make_shared<KelvraDispatch>();
    auto timer = std::make_shared<util::NameableTimer>("KelvraClient Timer", true);
    auto c = create(clientDispatch, internalDispatch, timer);
    clientDispatch->setPriority(4);
    c->cleanupClientDispatch_ = true;
    c->cleanupInternalDispatch_ = true;
    c->cleanupTimer_ = true;
    return c;
}

KelvraClient::~KelvraClient() {
    releaseTempFileLock();
    // A borrowed client dispatch outlives the client. What is still
    // registered for it there (a visualizer of a download closed before its
    // end event, a host's listener never taken off) would be held for good
    // and hear the events of whatever source is later built at this address.
    if (!cleanupClientDispatch_) {
        try {
            clientDispatch_->removeAllListeners(static_cast<const event::DownloadSource&>(*this));
        } catch (const std::exception& e) {
            LOG4CXX_DEBUG(logger(), "Listeners already gone: " << platform::describe(e));
        } catch (...) {
        }
    }
}

int32_t KelvraClient::removeOrphanedTempFiles(const fs::path& dir) {
    try {
        // O_NOFOLLOW: a link in place of the folder leads to files that are
        // not the client's to judge.
        const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd < 0) {
            const int err = errno;
            if (err != ENOENT) LOG4CXX_DEBUG(logger(), "Temporary files in " << dir.string() << " left alone: "
                                                                            << std::strerror(err));
            return 0;
        }
        ScopedFd dirGuard(dirFd);
        std::vector<std::string> names;
        {
            std::error_code ec;
            for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
                names.push_back(it->path().filename().string());
            if (ec) {
                LOG4CXX_DEBUG(logger(), "Temporary files in " << dir.string() << " left alone: " << ec.message());
                return 0;
            }
        }

        // What the journals there name is kept, by path and by identity.
        std::set<std::string> namedPaths;
        std::set<std::pair<dev_t, ino_t>> namedFiles;
        for (const auto& name : names) {
            if (name.size() <= std::strlen(io::Journal::SUFFIX) || !name.ends_with(io::Journal::SUFFIX)) continue;
            std::optional<std::string> target;
            try {
                target = journalTarget(dirFd, name);
            } catch (const std::exception& e) {
                LOG4CXX_WARN(logger(), "Temporary files in " << dir.string() << " left alone: journal " << name
                                                            << " cannot be read: " << platform::describe(e));
                return 0;
            }
            if (!target || target->empty()) continue;
            const fs::path named(*target);
            namedPaths.insert((named.is_absolute() ? named : dir / named).lexically_normal().string());
            struct stat st {};
            if (::stat(named.c_str(), &st) == 0) namedFiles.insert({st.st_dev, st.st_ino});
        }

        int32_t removed = 0;
        int64_t bytes = 0;
        for (const auto& name : names) {
            if (!isClientTempFileName(name)) continue;
            if (namedPaths.count((dir / name).lexically_normal().string())) continue;
            struct stat st {};
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) continue;
            if (namedFiles.count({st.st_dev, st.st_ino})) continue;
            const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            ScopedFd guard(fd);
            struct stat opened {};
            if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) continue;
            // A client that is still running, here or in another process,
            // holds its file locked.
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
            if (::unlinkat(dirFd, name.c_str(), 0) != 0) continue;
            ++removed;
            bytes += static_cast<int64_t>(opened.st_size);
        }
        if (removed > 0)
            LOG4CXX_INFO(logger(), "Removed " << removed << " temporary files (" << bytes << " bytes) of earlier runs from "
                                              << dir.string());
        return removed;
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), "Cleaning temporary files in " << dir.string() << " failed: " << platform::describe(e));
        return 0;
    }
}

void KelvraClient::releaseTempFileLock() {
    const int fd = std::exchange(tempFileLock_, -1);
    if (fd >= 0) ::close(fd);
}

// --- configuration -----------------------------------------------------------

std::optional<std::string> KelvraClient::setProperty(const std::string& key, const std::string& value) {
    return context_->setProperty(key, value);
}

std::optional<std::string> KelvraClient::getProperty(const std::string& key) const {
    return context_->getProperty(key);
}

void KelvraClient::setHeaderVerifier(std::shared_ptr<verifier::HeaderVerifier> hv) {
    {
        std::lock_guard<std::mutex> guard(verifierLock_);
        hv_ = hv;
    }
    downloader_->setHeaderVerifier(std::move(hv));
}

void KelvraClient::setContentVerifier(std::shared_ptr<verifier::ContentVerifier> cv) {
    {
        std::lock_guard<std::mutex> guard(verifierLock_);
        cv_ = cv;
    }
    downloader_->setContentVerifier(std::move(cv));
}

void KelvraClient::addSource(const platform::URL& url) {
    // Answers that name the same source come more than once: a peer answers
    // a discovery query on each socket it received it on.
    {
        std::lock_guard<std::mutex> guard(sourceUrlsLock_);
        if (std::find(sourceUrls_.begin(), sourceUrls_.end(), url) != sourceUrls_.end()) {
            LOG4CXX_DEBUG(logger(), "Source already added: " << url.toExternalForm());
            return;
        }
        sourceUrls_.push_back(url);
    }
    try {
        downloader_->addSource(url);
    } catch (...) {
        // A refused source was never added.
        std::lock_guard<std::mutex> guard(sourceUrlsLock_);
        sourceUrls_.erase(std::find(sourceUrls_.begin(), sourceUrls_.end(), url));
        throw;
    }
}

void KelvraClient::addDownloadListener(const std::shared_ptr<event::DownloadListener>& l) {
    clientDispatch_->addDownloadListener(*this, l);
}
void KelvraClient::removeDownloadListener(const std::shared_ptr<event::DownloadListener>& l) {
    clientDispatch_->removeDownloadListener(*this, l);
}
void KelvraClient::addConnectListener(const std::shared_ptr<event::ConnectListener>& l) {
    clientDispatch_->addConnectListener(*this, l);
}
void KelvraClient::removeConnectListener(const std::shared_ptr<event::ConnectListener>& l) {
    clientDispatch_->removeConnectListener(*this, l);
}
void KelvraClient::addVerificationListener(const std::shared_ptr<event::VerificationListener>& l) {
    clientDispatch_->addVerificationListener(*this, l);
}
void KelvraClient::removeVerificationListener(const std::shared_ptr<event::VerificationListener>& l) {
    clientDispatch_->removeVerificationListener(*this, l);
}

// --- scheduling and start ----------------------------------------------------

void KelvraClient::schedule(const util::RangeSet& ranges) {
    platform::Synchronized sync(lock_);
    downloader_->getDownloadManager()->schedule(ranges);
}

void KelvraClient::schedule(const util::Range& range) { schedule(util::RangeSet(range)); }

void KelvraClient::schedule(const std::vector<util::Range>& ranges) {
    util::RangeSet set;
    for (const auto& r : ranges) set.add(r);
    schedule(set);
}

std::shared_ptr<io::Raf> KelvraClient::createDefaultRaf() {
    platform::Synchronized sync(lock_);
    if (state_.load() != NOT_STARTED) throw platform::IllegalStateException("Download already started.");
    std::shared_ptr<verifier::HeaderVerifier> hv;
    {
        std::lock_guard<std::mutex> guard(verifierLock_);
        hv = hv_;
    }
    if (!hv) throw platform::IllegalStateException("HeaderVerifier not set");
    // Content with a known hash gets a journal of the ranges written; the
    // journal is only ever written, never read back.
    std::shared_ptr<io::Journal> journal;
    if (const auto name = hv->getContentHashName()) journal = openJournal(*name);
    // After the journal was opened (and an earlier one under its name
    // emptied), so that the file that one named goes too.
    removeOrphanedTempFilesOnce();
    std::shared_ptr<io::Raf> raf;
    std::shared_ptr<io::JournalingRaf> journaling;
    std::shared_ptr<io::FileRaf> fileRaf;
    std::optional<fs::path> file;
    bool chainBuilt = false;
    try {
        file = util::FileUtil::createTempFileNamed(TEMP_FILE_PREFIX);
        releaseTempFileLock();
        tempFileLock_ = lockShared(*file);
        fileRaf = std::make_shared<io::FileRaf>(*file, "rw");
        std::shared_ptr<io::Raf> bottom = fileRaf;
        if (journal) bottom = journaling = std::make_shared<io::JournalingRaf>(fileRaf, journal);
        auto lazy = std::make_shared<io::LazyRenameRaf>(bottom);
        // With a journal a moved file also survives incomplete, so that the
        // journal left beside it names a file that exists.
        auto temp = std::make_shared<io::TempRaf>(
            lazy, journal ? io::TempRaf::KEEP_IF_RENAMED : io::TempRaf::KEEP_IF_RENAMED_AND_READ_ONLY);
        raf = std::make_shared<io::AntiHoleRaf>(temp, MAX_BUFFER_SIZE);
        chainBuilt = true;
    } catch (const platform::IOException&) {
        raf = std::make_shared<io::ExceptionRaf>(std::current_exception(), "rw");
        // No data file is being written, so there is nothing to journal,
        // and an empty file that was made is of no use.
        if (journal) discardJournal(*journal);
        if (file && !fileRaf) {
            std::error_code ec;
            fs::remove(*file, ec);
        }
        releaseTempFileLock();
    }
    if (!chainBuilt) return raf;
    if (isTrue(context_->getProperty(KelvraContext::BLACKHOLE_DISK))) {
        // The chain would only leave an empty temporary file behind.
        try {
            raf->close();
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "Could not close the replaced data file: " << platform::describe(e));
        }
        releaseTempFileLock();
        raf = std::make_shared<io::BlackHoleRaf>("rw");
    } else if (journaling) {
        journaling_ = journaling;
        journalledFile_ = fileRaf;
    }
    if (isTrue(context_->getProperty(KelvraContext::PROFILE_DISK))) raf = std::make_shared<io::ProfilingRaf>(raf);
    return raf;
}

void KelvraClient::downloadOnDemand(std::shared_ptr<io::Raf> raf) {
    platform::Synchronized sync(lock_);
    if (state_.load() != NOT_STARTED) throw platform::IllegalStateException("Download already started.");
    if (closing_) throw platform::IllegalStateException("Already closed");
    {
        std::lock_guard<std::mutex> guard(verifierLock_);
        if (!hv_) throw platform::IllegalStateException("HeaderVerifier must be set.");
    }
    if (!raf) raf = createDefaultRaf();
    auto self = shared_from_this();

    auto end = std::make_shared<EndListener>(self);
    clientDispatch_->addDownloadListener(*this, end, EndListener::names());
    endListener_ = end;

    auto prraf = std::dynamic_pointer_cast<io::PrivilegedReaderCommittableRaf>(raf);
    if (!prraf) prraf = std::make_shared<verifier::PrivilegedReaderRaf>(raf);
    {
        std::lock_guard<std::mutex> guard(dataFileLock_);
        prraf_ = prraf;
    }

    auto sizes = std::make_shared<FileSizeListener>(self);
    clientDispatch_->addConnectListener(*this, sizes);
    fileSizeListener_ = sizes;
    auto verified = std::make_shared<VerifiedBytesListener>(self);
    clientDispatch_->addVerificationListener(*this, verified);
    verifiedBytesListener_ = verified;

    downloader_->getDownloadManager()->setGoal(util::RangeSet(util::Range(int64_t{0}, true)));
    try {
        downloader_->download(prraf);
    } catch (...) {
        // The state stays NOT_STARTED; the listeners of this attempt go.
        removeInternalListeners();
        throw;
    }
    int32_t expected = NOT_STARTED;
    state_.compare_exchange_strong(expected, STARTED);
    lock_.notifyAll();
}

std::shared_ptr<platform::InputStream> KelvraClient::openStream() {
    platform::Synchronized sync(lock_);
    const bool onDemand = context_->isOnDemand();
    if (state_.load() == NOT_STARTED) {
        if (!onDemand) schedule(util::Range(int64_t{0}, true));
        downloadOnDemand(nullptr);
    }
    if (!prraf_) throw platform::IllegalStateException("There is no download in progress");
    auto tracked = tracker_->track(std::make_shared<io::RafInputStream>(prraf_));
    if (!onDemand) return tracked;
    return std::make_shared<io::SchedulingInputStream>(tracked, std::static_pointer_cast<io::ByteSchedulable>(shared_from_this()));
}

// --- state changes (pool threads) -----------------------------------------------

void KelvraClient::runOnPool(std::function<void()> task) {
    util::ThreadPool::getDefault()->run([task = std::move(task)] {
        try {
            task();
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "State change failed: " << platform::describe(e));
        }
    });
}

void KelvraClient::setCompleted() {
    platform::Synchronized sync(lock_);
    if (state_.load() >= COMPLETED) throw platform::IllegalStateException("State changes must be strictlyincreasing");
    state_.store(COMPLETED);
    endState_ = COMPLETED;
    const int64_t size = downloader_->getDownloadManager()->getFileSize();
    try {
        util::Util::doAssert(size != -1, "A completed download knows its size");
        platform::Synchronized io(*prraf_->getIoLock());
        if (prraf_->length() > size) prraf_->setLength(size);
        prraf_->commit(util::Range(size, true));
        prraf_->setReadOnly();
    } catch (const std::exception& e) {
        cleanupException_ = std::make_exception_ptr(platform::IOException(e.what(), std::current_exception()));
        try {
            prraf_->setException(cleanupException_);
        } catch (const std::exception& x) {
            LOG4CXX_WARN(logger(), "Could not fail the readers: " << platform::describe(x));
        }
    }
    lock_.notifyAll();
}

void KelvraClient::setEnded(int32_t newState, std::exception_ptr error) {
    if (newState != FAILED && newState != CANCELED)
        throw platform::IllegalArgumentException("State must be FAILED or CANCELED");
    platform::Synchronized sync(lock_);
    std::exception_ptr io;
    if (error && isIOException(error)) {
        io = error;
    } else {
        if (error) {
            LOG4CXX_ERROR(logger(), "Unexpected exception received, may be a bug. Please report this to "
                                        << SUPPORT_ADDRESS << ": " << platform::whatOf(error, "unknown error"));
        }
        io = std::make_exception_ptr(
            platform::IOException(newState == FAILED ? "Download failed" : "Download canceled", error));
    }
    if (state_.load() >= newState) throw platform::IllegalStateException("State changes must be strictlyincreasing");
    downloadException_ = io;
    if (prraf_) prraf_->setException(io);
    state_.store(newState);
    endState_ = newState;
    lock_.notifyAll();
}

void KelvraClient::commitVerified(const util::Range& r) {
    const auto prraf = dataFile();
    if (prraf && !prraf->isClosed()) prraf->commit(r);
}

void KelvraClient::queueCommit(const util::Range& r) {
    {
        std::lock_guard<std::mutex> guard(commitQueueLock_);
        commitQueue_.add(r);
        if (commitDrainScheduled_) return;
        commitDrainScheduled_ = true;
    }
    auto self = shared_from_this();
    try {
        runOnPool([self] { self->drainCommits(); });
    } catch (...) {
        std::lock_guard<std::mutex> guard(commitQueueLock_);
        commitDrainScheduled_ = false;
        throw;
    }
}

void KelvraClient::drainCommits() {
    for (;;) {
        util::RangeSet batch;
        {
            std::lock_guard<std::mutex> guard(commitQueueLock_);
            if (commitQueue_.isEmpty()) {
                commitDrainScheduled_ = false;
                return;
            }
            batch = std::move(commitQueue_);
            commitQueue_ = util::RangeSet();
        }
        for (const util::Range& r : batch) {
            // One failed commit must not keep the others, or later ones, back.
            try {
                commitVerified(r);
            } catch (const std::exception& e) {
                LOG4CXX_WARN(logger(), "Commit of verified bytes failed: " << platform::describe(e));
            }
        }
    }
}

void KelvraClient::commitFrom(int64_t size) {
    // On the client dispatch's thread: never the client's lock, which close
    // holds while it ends that thread.
    const auto prraf = dataFile();
    if (prraf && !prraf->isClosed()) prraf->commit(util::Range(size, true));
}

std::shared_ptr<io::PrivilegedReaderCommittableRaf> KelvraClient::dataFile() const {
    std::lock_guard<std::mutex> guard(dataFileLock_);
    return prraf_;
}

// --- waiting and closing ------------------------------------------------------

util::RangeSet KelvraClient::finishDownload() {
    platform::Synchronized sync(lock_);
    const int32_t s = state_.load();
    if (s == NOT_STARTED || s == CLOSED) throw platform::IllegalStateException("There is no download in progress");
    if (clientDispatch_->isDispatchThread())
        throw platform::IllegalStateException("finishDownload() cannot be from the event dispatch thread");
    while (state_.load() < COMPLETED) {
        try {
            lock_.wait();
        } catch (const platform::InterruptedException& e) {
            throw platform::InterruptedIOException(e.what());
        }
    }
    if (cleanupException_)
        throw platform::IOException(platform::whatOf(cleanupException_, "unknown error"), cleanupException_);
    // Not the current state: a close() waiting for the same end may have
    // moved it on to CLOSED before this waiter got the lock back.
    const int32_t end = endState_;
    if ((end == FAILED || end == CANCELED) && downloadException_)
        throw platform::IOException(platform::whatOf(downloadException_, "unknown error"), downloadException_);
    // Closed without an end of its own (the close's wait was interrupted):
    // it did not complete.
    if (end != COMPLETED) throw platform::IOException("Download canceled");
    return downloader_->getDownloadManager()->getGoal().value_or(util::RangeSet());
}

void KelvraClient::removeInternalListeners() {
    // Each listener takes itself off at most once, whoever comes first.
    try {
        if (endListener_) endListener_->unregister();
        if (fileSizeListener_) fileSizeListener_->unregister();
        if (verifiedBytesListener_) verifiedBytesListener_->unregister();
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), "Could not remove a listener: " << platform::describe(e));
    }
}

void KelvraClient::close(bool waitForStreams) {
    // The thread is checked before anything waits: the dispatch thread could
    // never see its own wait end.
    if (clientDispatch_->isDispatchThread())
        throw platform::IllegalStateException("close() cannot be from the event dispatch thread");
    {
        platform::Synchronized sync(lock_);
        if (state_.load() == CLOSED || closing_) throw platform::IllegalStateException("Already closed");
    }
    if (waitForStreams) {
        const int32_t s = state_.load();
        if (s == STARTED || s == COMPLETED) {
            // Without the client's lock: a reader that schedules while it
            // reads takes it.
            try {
                tracker_->waitForClosed();
            } catch (const platform::InterruptedException& e) {
                throw platform::InterruptedIOException(e.what());
            }
        }
    }
    bool started;
    {
        platform::Synchronized sync(lock_);
        if (state_.load() == CLOSED || closing_) throw platform::IllegalStateException("Already closed");
        closing_ = true;
        started = state_.load() >= STARTED;
    }
    std::exception_ptr waitError;
    // The downloader waits for steps on both dispatches; the client's lock
    // stays free meanwhile so the pool's state changes can run.
    try {
        downloader_->close();
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), "Closing the downloader failed: " << platform::describe(e));
    }
    if (cleanupInternalDispatch_) {
        try {
            internalDispatch_->close();
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "Closing the internal dispatch failed: " << platform::describe(e));
        }
    }
    std::exception_ptr closeError;
    {
        platform::Synchronized sync(lock_);
        if (started) {
            try {
                while (state_.load() < COMPLETED) lock_.wait();
            } catch (const platform::InterruptedException& e) {
                waitError = std::make_exception_ptr(platform::InterruptedIOException(e.what()));
            }
        }
        if (!waitError && cleanupException_)
            waitError = std::make_exception_ptr(
                platform::IOException(platform::whatOf(cleanupException_, "unknown error"), cleanupException_));
        if (prraf_) {
            try {
                if (cleanupException_) prraf_->deleteOnClose();
                prraf_->close();
            } catch (const platform::IOException&) {
                closeError = std::current_exception();
            }
            discardUnresumableFile();
        }
        releaseTempFileLock();
        removeInternalListeners();
        state_.store(CLOSED);
        lock_.notifyAll();
    }
    // Without the client's lock: ending the client dispatch waits for its
    // thread, whose listeners may still ask the client for it.
    if (cleanupClientDispatch_) {
        try {
            clientDispatch_->close();
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "Closing the client dispatch failed: " << platform::describe(e));
        }
    }
    if (cleanupTimer_ && timer_) timer_->cancel();
    if (closeError) throw platform::IOException(platform::whatOf(closeError, "unknown error"), closeError);
    if (waitError) std::rethrow_exception(waitError);
}

void KelvraClient::discardUnresumableFile() {
    const int32_t s = state_.load();
    if (!journaling_ || (s != FAILED && s != CANCELED)) return;
    try {
        // No journal: the file was completed or marked for deletion, and
        // the journal went with that.
        const auto journal = journaling_->getJournal();
        if (!journal || !journal->getByteRanges().isEmpty() || !journalledFile_->isClosed()) return;
        const auto file = journalledFile_->getFile();
        journaling_->deleteJournal();
        std::error_code ec;
        if (file && fs::exists(fs::symlink_status(*file, ec)) && !util::FileUtil::deleteFile(*file))
            LOG4CXX_WARN(logger(), "Could not delete the data file " << file->string() << " of a failed download");
        LOG4CXX_DEBUG(logger(), "Nothing of the download was written; deleted " << (file ? file->string() : "")
                                                                            << " and its journal");
    } catch (const std::exception& e) {
        LOG4CXX_WARN(logger(), "Could not discard the files of a failed download: " << platform::describe(e));
    }
}

int32_t KelvraClient::getState() const { return state_.load(); }

bool KelvraClient::isClosed() const { return state_.load() == CLOSED; }

std::shared_ptr<io::PrivilegedReaderCommittableRaf> KelvraClient::getDataFile() const { return dataFile(); }

int32_t KelvraClient::getOpenStreamCount() const { return tracker_->getStreamCount(); }

std::string KelvraClient::toString() const {
    std::ostringstream out;
    out << "KelvraClient@" << static_cast<const void*>(this) << "[state=" << state_.load() << "]";
    return out.str();
}

}  // namespace kelvra
