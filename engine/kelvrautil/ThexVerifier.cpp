/*
 * Verifies downloaded content against a hash tree document fetched from a URI given in response
 * headers. createContentVerifier() picks the URI, and doVerification() runs initialize(), which
 * starts a nested download of the document, waits for its description and fits the calculated tree
 * to it. The loop then compares the goal's unverified ranges, and the callback reports good ranges
 * and withdraws bad ones from the repair file, which must be set beforehand. The monitor guards
 * the closed flag, the client, the comparator and the received file; calls that may wait run
 * outside it, since close() needs it.
 */
#include "kelvrautil/ThexVerifier.h"

#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/RepairRaf.h"
#include "kelvra/event/ConnectAdapter.h"
#include "kelvra/event/ConnectEvent.h"
#include "kelvra/event/DownloadAdapter.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/verifier/SimpleHeaderVerifier.h"
#include "kelvra/verifier/SingleSourceHeaderVerifier.h"
#include "kelvrautil/ThexSelfVerifier.h"
#include "net/HttpHeaders.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "platform/Thread.h"
#include "thex/HashTreeParameters.h"
#include "thex/ThexConstants.h"
#include "thex/ThexFile.h"
#include "thex/ThexFileComparator.h"
#include "thex/ThexFileFactory.h"
#include "thex/ThexRaf.h"
#include "throttle/BasicThrottle.h"
#include "throttle/ThrottleHttpURLConnection.h"
#include "util/Base32.h"
#include "util/BelmoorDirCreator.h"
#include "util/FileUtil.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>

namespace kelvrautil {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l = platform::Logging::getLogger("com.ravazivadazizod.kelvrautil.ThexVerifier");
    return l;
}

std::vector<std::string> values(const net::HttpHeaders& headers, const std::string& name) {
    std::vector<std::string> out;
    if (auto it = headers.headers(name)) {
        while (it->hasNext()) out.push_back(it->next());
    }
    return out;
}

std::string listText(const std::vector<std::string>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
    return s + "]";
}

// Empty pieces are dropped, so "/t;;R;" gives "/t" and "R". Blanks around a piece are kept.
std::vector<std::string> pieces(const std::string& value) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t semi = value.find(';', start);
        const std::string piece = value.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        if (!piece.empty()) out.push_back(piece);
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    return out;
}

std::vector<std::string> twoPieces(const std::string& value) {
    auto p = pieces(value);
    if (p.size() != 2) throw platform::ParseException("Expected 2 tokens, got " + std::to_string(p.size()), -1);
    return p;
}

// The steady clock keeps the figure right when the system time is changed during the work.
int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Turns other parsing errors into IOException, the type createContentVerifier() catches around
// construction, so a malformed URI costs one candidate and not the whole call.
platform::URL urlOf(const std::string& text) {
    try {
        return platform::URL(text);
    } catch (const platform::IOException&) {
        throw;
    } catch (const std::exception& e) {
        throw platform::IOException(std::string("Bad thex URI: ") + e.what());
    }
}

// Ends the wait for the document's description when the nested download
// ends without one.
class DocumentEndListener : public kelvra::event::DownloadAdapter, public kelvra::event::ConnectAdapter {
public:
    explicit DocumentEndListener(const std::shared_ptr<thex::ThexFile>& received) : received_(received) {}

    // A document shorter than its first kilobyte never completes the
    // description: the answer's stated size tells so at once.
    void connected(const kelvra::event::ConnectEvent& e) override {
        if (!e.getHeaders()) return;
        const int64_t size = kelvra::verifier::SimpleHeaderVerifier::statedFileSize(*e.getHeaders());
        // A negative size decides nothing here; the wait is then left to the description itself or
        // to the download events below.
        if (size >= 0 && size < thex::ThexFile::METADATA_SIZE)
            end("Thex document ended before its description was complete (" + std::to_string(size) + " bytes)");
    }

    void downloadCompleted(const kelvra::event::DownloadEvent&) override {
        end("Thex document ended before its description was complete");
    }
    void downloadFailed(const kelvra::event::DownloadEvent& e) override {
        end("Thex document download failed" + (e.getException() ? ": " + platform::whatOf(e.getException()) : ""));
    }
    void downloadCanceled(const kelvra::event::DownloadEvent&) override { end("Thex document download canceled"); }

private:
    void end(const std::string& why) {
        const auto received = received_.lock();
        // A download also completes after a good description, so an end counts as a failure only
        // while the description is still missing.
        if (!received || received->isInitialized()) return;
        received->setDownloadFailure(std::make_exception_ptr(platform::IOException(why)));
    }

    // Weak, so that a listener kept by the nested client does not keep the tree file alive.
    std::weak_ptr<thex::ThexFile> received_;
};

}  // namespace

// ---- ThexVerifierCallback ----

ThexVerifier::ThexVerifierCallback::ThexVerifierCallback(const std::shared_ptr<ThexVerifier>& verifier)
    : verifier_(verifier), self_(false) {}

// This form serves the document's own bytes: self_ sends failures to the self verifier and the
// document's repair file. The references are weak, so a late report after their owners are gone
// finds nothing to act on.
ThexVerifier::ThexVerifierCallback::ThexVerifierCallback(const std::shared_ptr<ThexSelfVerifier>& verifier,
                                                         const std::shared_ptr<thex::ThexFile>& received)
    : selfVerifier_(verifier), received_(received), self_(true) {}

void ThexVerifier::ThexVerifierCallback::hashCompareSuccess(const util::Range& range) {
    // The document's own good nodes are not reported here; only the comparison of content against
    // the document yields verified ranges.
    if (self_) return;
    const auto v = verifier_.lock();
    if (!v) return;
    LOG4CXX_DEBUG(logger(), "Verified range " << range.toString());
    v->bytesVerified(range);
}

// Picks the repair file and verifier of the download at fault, takes the bad range back out of
// that file and then reports it, so the bytes can be fetched again.
void ThexVerifier::ThexVerifierCallback::hashCompareFailure(const util::Range& reported) {
    std::shared_ptr<kelvra::RepairRaf> repair;
    std::shared_ptr<ThexVerifier> v;
    std::shared_ptr<ThexSelfVerifier> sv;
    util::Range range = reported;
    if (self_) {
        sv = selfVerifier_.lock();
        if (!sv) return;
        repair = sv->repairRafIfSet();
        // The builder reports positions in the serialised tree; the
        // document's bytes lie the hash offset further on.
        if (const auto received = received_.lock()) {
            // With a hash offset of 1000, a reported range of 0-23 becomes bytes 1000-1023 of the
            // document.
            const int64_t offset = received->getHashOffset();
            range = util::Range(reported.getMin() + offset, reported.getMax() + offset);
        }
    } else {
        v = verifier_.lock();
        if (!v) return;
        try {
            repair = v->getRepairRaf();
        } catch (const platform::IllegalStateException&) {
            repair = nullptr;
        }
    }
    if (!repair) throw platform::IllegalStateException("Repair raf must be set prior to starting verification");
    const std::shared_ptr<platform::Monitor> io = repair->getIoLock();
    // Held from the committed check to the report, so that both rest on the same state of the
    // file.
    platform::Synchronized sync(*io);
    LOG4CXX_INFO(logger(), (self_ ? "Self verification" : "Verification") << " failed for " << range.toString());
    // A range no longer fully committed has nothing to withdraw. This also stops a second report
    // about bytes already unwritten.
    if (!repair->isCommitted(range)) return;
    repair->unwrite(range);
    if (self_) {
        sv->reportCorrupted(range);
    } else {
        v->bytesCorrupted(range);
    }
}

// ---- construction ----

std::shared_ptr<ThexVerifier> ThexVerifier::createContentVerifier(std::shared_ptr<thex::ThexFile> calculated,
                                                                  const net::HttpHeaders& headers, int64_t fileSize) {
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::string> contentUrns = values(headers, "X-Content-URN");
    const std::vector<std::string> thexUris = values(headers, "X-Thex-URI");
    if (!contentUrns.empty()) LOG4CXX_DEBUG(logger(), "Content URNs: " << listText(contentUrns));
    if (thexUris.empty()) return nullptr;
    LOG4CXX_DEBUG(logger(), "Thex URIs: " << listText(thexUris));
    if (fileSize == -1) {
        LOG4CXX_DEBUG(logger(), "Unknown file size; cannot construct Thex verifier");
        return nullptr;
    }
    if (fileSize < 0) return nullptr;
    if (contentUrns.empty()) return nullptr;

    std::shared_ptr<ThexVerifier> result;
    // URNs are tried in header order, and for each the URIs that name the same root hash; the
    // first verifier that can be constructed wins. Null is returned when no pair works, which
    // leaves the download without tree verification.
    for (const std::string& u : contentUrns) {
        if (!TreeHashUrn::isTreeHashUrn(u)) {
            LOG4CXX_DEBUG(logger(), "URN " << u << " is not a tree hash urn");
            continue;
        }
        std::optional<TreeHashUrn> urn;
        try {
            urn = TreeHashUrn::parse(u);
        } catch (const std::exception& e) {
            LOG4CXX_DEBUG(logger(), "URN " << u << " is not a tree hash urn: " << platform::describe(e));
            continue;
        }
        // A URI states its root in Base32, so the URN's hash is encoded once and compared as text,
        // with case counting.
        const std::string root = util::Base32::encode(urn->getHash());
        for (const std::string& t : thexUris) {
            std::vector<std::string> p;
            try {
                p = twoPieces(t);
            } catch (const platform::ParseException& e) {
                LOG4CXX_WARN(logger(), platform::describe(e));
                break;
            }
            if (p[1] != root) {
                LOG4CXX_DEBUG(logger(), "Ignoring thex URI whose root hash does not match");
                continue;
            }
            LOG4CXX_DEBUG(logger(), "Constructing new Thex verifier for " << p[0]);
            try {
                // The calculated tree is passed as a shared copy, because a failed attempt leaves
                // it needed for the next URI.
                result = std::make_shared<ThexVerifier>(calculated, p[0], *urn, fileSize);
            } catch (const platform::IOException& e) {
                if (logger()->isDebugEnabled()) {
                    LOG4CXX_DEBUG(logger(), "Error creating ThexVerifier: " << platform::describe(e));
                } else {
                    LOG4CXX_INFO(logger(), "Error creating ThexVerifier: " << e.what());
                }
                continue;
            }
            break;
        }
        if (result) break;
    }
    if (result) LOG4CXX_INFO(logger(), "Thex verifier construction took " << elapsedMs(started) << "ms");
    return result;
}

// "/t;ROOT" gives "/t" here and "ROOT" in parseRoot(). Both throw ParseException unless exactly
// two non-empty pieces are found.
std::string ThexVerifier::parseUri(const std::string& value) { return twoPieces(value)[0]; }

std::string ThexVerifier::parseRoot(const std::string& value) { return twoPieces(value)[1]; }

// Converts kilobits per second to bytes per millisecond by dividing by 8: 64 gives 8.0, and 100
// gives 12.0 because the division drops the remainder. No value means no throttle.
std::optional<double> ThexVerifier::rateForKbps(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    int64_t k = 0;
    const char* first = value->data();
    const char* last = first + value->size();
    const auto [end, ec] = std::from_chars(first, last, k);
    // The whole text has to be a number: "64k", " 64", an empty value and one too large for 64
    // bits all count as unset.
    if (ec != std::errc() || end != last) return std::nullopt;
    if (k <= 0) {
        LOG4CXX_WARN(logger(), KBPS_PROPERTY << " of " << k << " sets no limit on the thex download");
        return std::nullopt;
    }
    // Values 1 to 7 would come out of the integer division as a rate of 0, so they are raised to
    // 1.
    if (k < 8) {
        LOG4CXX_WARN(logger(), KBPS_PROPERTY << " of " << k << " is below the least rate; using 1 byte per ms");
        return 1.0;
    }
    return static_cast<double>(k / 8);
}

ThexVerifier::ThexVerifier(std::shared_ptr<thex::ThexFile> calculated, const std::string& thexUri,
                           TreeHashUrn rootHashUrn, int64_t fileSize)
    : calculated_(std::move(calculated)),
      thexUri_(thexUri),
      thexUrl_(urlOf(thexUri)),
      rootHashUrn_(std::move(rootHashUrn)),
      fileSize_(fileSize) {
    if (!calculated_) throw platform::NullPointerException("calculated");
    // A document location from a response is fetched over http or https
    // only: another scheme (file:, ftp:) would let a response read local
    // files or reach other services.
    const std::string& scheme = thexUrl_.getProtocol();
    if (scheme != "http" && scheme != "https") throw platform::IOException("Unsupported thex URI scheme: " + thexUri_);
}

ThexVerifier::~ThexVerifier() = default;

std::string ThexVerifier::toString() const { return "ThexVerifier ( " + thexUri_ + " )"; }

bool ThexVerifier::isClosed() {
    platform::Synchronized sync(getMonitor());
    return closed_;
}

int32_t ThexVerifier::getLevel() {
    platform::Synchronized sync(getMonitor());
    return level_;
}

// Returns a shared reference, so a caller can go on using the client outside the monitor even when
// close() resets the field meanwhile.
std::shared_ptr<kelvra::KelvraClient> ThexVerifier::getThexClient() {
    platform::Synchronized sync(getMonitor());
    return thexClient_;
}

std::shared_ptr<thex::ThexFile> ThexVerifier::getReceivedThexFile() {
    platform::Synchronized sync(getMonitor());
    return received_;
}

// Cuts off what lies past the end of the file. With a size of 100, a goal from 50 to infinity
// becomes 50-99; this keeps open-ended ranges out of the compare loop, which rejects them. A size
// of zero or less leaves an empty goal.
void ThexVerifier::setGoal(const util::RangeSet& goal) {
    util::RangeSet clipped = goal.clone();
    if (fileSize_ > 0) {
        clipped.remove(util::Range(fileSize_, true));
    } else {
        clipped = util::RangeSet();
    }
    AbstractContentVerifier::setGoal(clipped);
}

util::RangeSet ThexVerifier::alignRanges(const util::RangeSet& ranges, int64_t limit) {
    // This is the calculated tree's monitor, not the verifier's. It spans both reading the segment
    // size and using it, since recalculate() can replace the tree's geometry.
    platform::Synchronized sync(calculated_->getMonitor());
    return calculated_->alignRanges(ranges, calculated_->getSegmentSize(), limit);
}

std::shared_ptr<io::ChainableRaf> ThexVerifier::getDigestRaf() { return calculated_->getThexRaf(); }

void ThexVerifier::fail(const std::exception_ptr& e) { verificationFailed(e); }

// ---- initialization ----

std::shared_ptr<kelvra::KelvraClient> ThexVerifier::createThexClient(const std::shared_ptr<thex::ThexFile>& file) {
    auto client = kelvra::KelvraClient::getInstance();
    client->setProperty(kelvra::KelvraContext::ON_DEMAND, "true");
    client->setHeaderVerifier(std::make_shared<kelvra::verifier::SingleSourceHeaderVerifier>(thexUrl_));
    auto self = ThexSelfVerifier::createContentVerifier();
    {
        // Only the field is written under the monitor; the calls into the client stay outside it.
        platform::Synchronized sync(getMonitor());
        selfVerifierCallback_ = std::make_shared<ThexVerifierCallback>(self, file);
    }
    client->setContentVerifier(self);
    // One object listens for both connects and download events. It is registered before the source
    // is added and the download starts, so that an early answer with too small a size is not
    // missed.
    auto ends = std::make_shared<DocumentEndListener>(file);
    client->addDownloadListener(ends);
    client->addConnectListener(ends);
    {
        platform::Synchronized sync(getMonitor());
        endListener_ = ends;
    }
    client->addSource(thexUrl_);
    // The document is received through the tree file's own raf. What gets fetched is decided by
    // the ranges passed to schedule().
    client->downloadOnDemand(file->getThexRaf());
    return client;
}

// Does nothing without a client, as after close(). getThexClient() has released the monitor by the
// time the client's lock is taken, so the two are not nested here.
void ThexVerifier::schedule(const util::RangeSet& ranges) {
    const auto client = getThexClient();
    if (!client) return;
    platform::Synchronized sync(client->getLock());
    client->schedule(ranges);
}

// False means either a failure already passed to fail() or a close() during the work, which is not
// reported as a failure. doVerification() may enter its loop only after true, because the
// comparator and level are set last.
bool ThexVerifier::initialize() {
    LOG4CXX_DEBUG(logger(), "Initializing thex verifier");
    const auto started = std::chrono::steady_clock::now();
    if (fileSize_ == -1) {
        fail(std::make_exception_ptr(platform::IOException("Cannot perform Thex verification without file size")));
        return false;
    }

    // Has to come before createThexClient(), which hands thexUrl_ to both the header verifier and
    // the client. If the throttled URL cannot be built, the plain one stays in use and the
    // document is fetched without a limit.
    if (const auto rate = rateForKbps(platform::SystemProperties::getProperty(KBPS_PROPERTY))) {
        try {
            thexUrl_ = throttle::ThrottleHttpURLConnection::createThrottledUrl(
                thexUrl_, std::make_shared<throttle::BasicThrottle>(*rate));
        } catch (const platform::IOException& e) {
            LOG4CXX_WARN(logger(), "Failed to construct throttled Thex URL" << e.what());
        }
    }

    // Nodes computed again are computed from the downloaded content, which
    // lies below the calculated tree's ThexRaf once the download runs.
    if (const auto thexRaf = calculated_->getThexRaf()) {
        const auto below = thexRaf->getLink();
        // When the raf below is the tree's own storage, it holds nodes and not content, so it must
        // not become the source for hashing.
        if (below && below != calculated_->getStorageRaf()) calculated_->setContentRaf(below);
    }

    std::shared_ptr<thex::ThexFile> received;
    try {
        std::filesystem::path dir = util::BelmoorDirCreator::getBelmoorDir().value_or(
            std::filesystem::temp_directory_path());
        const auto file = util::FileUtil::createAbstractTempFile(util::FileUtil::pickSafeFileName(thexUrl_.toString()),
                                                                 ".thex", dir);
        received = thex::ThexFileFactory::getInstance().getThexFile(file, std::nullopt, -1,
                                                                    thex::ThexConstants::MODE_READ_ONLY);
    } catch (const platform::IOException& e) {
        fail(std::make_exception_ptr(
            platform::IOException("Could not construct thex file", std::make_exception_ptr(e))));
        return false;
    }
    // The root comes from the content URN, not from the document. It is set before anything is
    // fetched, so that the first nodes to arrive can be checked against it.
    received->setRootHash(rootHashUrn_.getHash());
    received->setStartSegmentSize(COMPARE_SPAN);
    {
        platform::Synchronized sync(getMonitor());
        // A close() that ran before received_ was set could not reach this file, so it is closed
        // here. From the assignment below on, close() does it.
        if (closed_) {
            received->close();
            return false;
        }
        received_ = received;
    }

    std::shared_ptr<kelvra::KelvraClient> client;
    try {
        client = createThexClient(received);
    } catch (const std::exception& e) {
        fail(std::make_exception_ptr(platform::IOException(std::string("Could not start the thex download: ") + e.what())));
        return false;
    }
    bool closedMeanwhile = false;
    {
        platform::Synchronized sync(getMonitor());
        // The same handover as for the received file: either close() finds the client in the
        // field, or the flag is seen here and the client is closed below, outside the monitor.
        if (closed_) {
            closedMeanwhile = true;
        } else {
            thexClient_ = client;
        }
    }
    if (closedMeanwhile) {
        client->close(false);
        return false;
    }
    {
        std::shared_ptr<ThexVerifierCallback> selfCallback;
        {
            platform::Synchronized sync(getMonitor());
            selfCallback = selfVerifierCallback_;
        }
        // Set before the first ranges are scheduled, so that no node of the document is checked
        // without a callback to report to.
        received->setCompareCallback(selfCallback);
    }
    schedule(thex::ThexConstants::INITIAL_RANGES);

    // Ends with the description, its failure, the nested download's end or
    // close; never under the monitor, so that close can always run.
    received->waitForMetadata();
    // Closing the received file also ends the wait, so this is asked before a missing description
    // is treated as an error.
    if (isClosed()) return false;

    if (!validateThexFiles()) return false;

    // Both geometries are read only after validation, which may have rebuilt the calculated tree.
    const auto receivedParams = received->getParams();
    const auto calculatedParams = calculated_->getParams();
    auto callback = std::make_shared<ThexVerifierCallback>(std::static_pointer_cast<ThexVerifier>(shared_from_this()));
    // Waits for calculated nodes are woken by every node written; the
    // period only bounds how soon a node whose content came back without
    // being written again (a repair trusts the bytes its suspects did not
    // write) is computed from the content itself.
    auto comparator = std::make_shared<thex::ThexFileComparator>(calculated_, received, callback, CONTENT_WAIT_PERIOD);
    // Weak, so that the comparator's function does not keep the repair file alive; once the file
    // is gone, no content counts as ready.
    std::weak_ptr<kelvra::RepairRaf> weakRepair = getRepairRaf();
    comparator->setContentReady([weakRepair](const util::Range& r) {
        const auto repair = weakRepair.lock();
        return repair && repair->isCommitted(r);
    });

    // The received level whose nodes span what the calculated tree's 64 KiB
    // nodes span: level counts differ between a standard serialised tree
    // and the calculated one, and for a 64-leaf file it is the root.
    int32_t level;
    try {
        level = calculatedParams.getPairedLevel(calculatedParams.getLevelForSegmentSize(COMPARE_SPAN), receivedParams);
    } catch (const platform::IllegalArgumentException& e) {
        fail(std::make_exception_ptr(
            platform::IOException(std::string("Thex document has no level to compare: ") + e.what())));
        return false;
    }
    LOG4CXX_DEBUG(logger(), "Starting with level " << level);
    // Runs from the root to the end of the compared level, with the levels between. If the root
    // were at bytes 1000-1023 and level 2 held four 24-byte nodes ending at 1167, bytes 1000-1167
    // would be asked for. Deeper levels are not scheduled here.
    const util::RangeSet ranges(util::Range(received->getThexRange(0).getMin(), received->getThexRange(level).getMax()));
    {
        platform::Synchronized sync(getMonitor());
        // The comparator is not in its field yet, so close() cannot have closed it.
        if (closed_) {
            comparator->close();
            return false;
        }
        verifierCallback_ = callback;
        comparator_ = comparator;
        level_ = level;
    }
    if (getThexClient()) {
        LOG4CXX_DEBUG(logger(), "Scheduling " << ranges.toString());
        schedule(ranges);
    }
    LOG4CXX_INFO(logger(), "Thex verifier initialization took " << elapsedMs(started) << "ms");
    return true;
}

// Returns true when the document is usable, even if the calculated tree had to be rebuilt for it
// first. Each false return has reported its reason through fail().
bool ThexVerifier::validateThexFiles() {
    std::shared_ptr<thex::ThexFile> received = getReceivedThexFile();
    std::optional<thex::HashTreeParameters> params;
    {
        // Parameters and extraction error are read in one hold of the file's monitor, so they
        // belong together. An error makes the parameters count as missing.
        platform::Synchronized sync(received->getMonitor());
        params = received->getParamsIfKnown();
        if (params && received->getMetadataExtractionError()) params.reset();
    }
    if (!params) {
        std::exception_ptr why = received->getMetadataExtractionError();
        // The document's download ending first is the cause.
        fail(why ? why
                 : std::make_exception_ptr(platform::IOException("Could not decode Thex metadata",
                                                                 received->getDownloadFailure())));
        return false;
    }
    // Checked ahead of recalculate(), which resets the calculated tree to the document's file
    // size: a wrong size must not get that far.
    if (params->getFileSize() != fileSize_) {
        fail(std::make_exception_ptr(platform::IOException("Expected thex file to cover file of length " +
                                                           std::to_string(fileSize_) + "got " +
                                                           std::to_string(params->getFileSize()))));
        return false;
    }
    // A document whose top level holds several nodes was serialised with
    // fewer levels than the file's tree has: its level numbers cannot be
    // paired with the calculated tree's, and its root was never checked.
    if (params->getHashCount(0) > 1) {
        fail(std::make_exception_ptr(platform::IOException(
            "Thex document holds " + std::to_string(params->getHashCount(0)) + " nodes on its top level")));
        return false;
    }
    const std::string receivedAlgorithm = received->getAlgorithm();
    const std::string calculatedAlgorithm = calculated_->getAlgorithm();
    const thex::HashTreeParameters calculatedParams = calculated_->getParams();
    // Only the same algorithm with equal parameters lets nodes be compared as they are. Either
    // difference leads to recalculate(); the branches below differ in the log text alone.
    if (receivedAlgorithm == calculatedAlgorithm && calculatedParams == *params) return true;
    if (receivedAlgorithm == calculatedAlgorithm) {
        LOG4CXX_INFO(logger(), "Used incorrect hash tree params (" << calculatedParams.toString() << ")"
                                                                   << " to generate calculated thex file, "
                                                                   << "will recalculate with " << params->toString());
    } else {
        LOG4CXX_INFO(logger(), "Used incorrect algorithm (" << calculatedAlgorithm << ")"
                                                            << " to generate calculated thex file, "
                                                            << "will recalculate with " << receivedAlgorithm);
    }
    recalculate(receivedAlgorithm, *params);
    return true;
}

void ThexVerifier::recalculate(const std::string& algorithm, const thex::HashTreeParameters& received) {
    // The tree is rebuilt for the document's geometry and the content
    // downloaded so far is hashed again; the content lock keeps writes out
    // in between, so that none is hashed twice or missed.
    const std::shared_ptr<io::Raf> content = calculated_->getContentRaf();
    std::shared_ptr<platform::Monitor> lock = content ? content->getIoLock() : nullptr;
    // Optional because there may be no content to lock. Once taken, the lock is held to the end of
    // the method, over both the reset and the rehash.
    std::optional<platform::Synchronized> sync;
    if (lock) sync.emplace(*lock);
    calculated_->reset(algorithm, received.getSegmentSize(), received.getFileSize());
    if (!content) return;
    util::RangeSet written;
    try {
        // Only committed bytes are hashed again, since the rest of the file holds no downloaded
        // content yet. Without a repair file there is nothing to hash.
        written = getRepairRaf()->getCommittedBytes();
    } catch (const platform::IllegalStateException&) {
        return;
    }
    calculated_->rehash(written);
}

// ---- verification ----

void ThexVerifier::doVerification() {
    if (!initialize()) {
        LOG4CXX_INFO(logger(), "Failed to initialize thex verifier");
        return;
    }
    // Each round works out afresh what is left. A range that failed is not in the verified set, so
    // a later round compares it again after it has been withdrawn for repair.
    for (;;) {
        try {
            if (checkDone()) break;
            if (isClosed()) break;
            util::RangeSet unverified;
            std::shared_ptr<thex::ThexFileComparator> comparator;
            int32_t level;
            {
                // Goal, verified ranges, comparator and level are copied in one hold. With a size
                // of 1000, a goal of 0-999 and 0-499 verified, 500-999 is left to compare.
                platform::Synchronized sync(getMonitor());
                unverified = getGoal().value_or(util::RangeSet()).clone();
                unverified.remove(util::Range(fileSize_, true));
                unverified.remove(getVerified());
                comparator = comparator_;
                level = level_;
            }
            if (unverified.isEmpty()) {
                // The last ranges may have been verified since the check at the top of the loop,
                // so completion is asked again before an empty remainder is taken for a
                // contradiction.
                if (checkDone()) break;
                throw platform::IllegalStateException("No more unverified bytes, but Thex verification not complete");
            }
            LOG4CXX_DEBUG(logger(), "Starting verification of " << unverified.toString());
            for (const util::Range& r : unverified) {
                if (r.isMaxPosInf())
                    throw platform::IllegalArgumentException("Unexpected infinite range detected in unverified bytes");
                // Runs without the monitor, because it can wait for nodes or content and close()
                // must be able to get in.
                comparator->compare(r, level, true);
                if (isClosed()) return;
            }
            if (isClosed()) return;
        } catch (const platform::InterruptedException&) {
            // An interruption is no failure: the loop starts again and checks at its top whether
            // the work is done or the verifier closed.
            LOG4CXX_DEBUG(logger(), "Thex verification interrupted");
        } catch (const platform::InterruptedIOException&) {
            // Caught ahead of the general IOException below, which would end the verification.
            LOG4CXX_DEBUG(logger(), "Thex verification interrupted");
        } catch (const platform::IOException& e) {
            // close() shuts the files and the comparator under a running compare, so an error
            // after it is expected and not reported.
            if (isClosed()) return;
            LOG4CXX_ERROR(logger(), "Thex verification failed: " << platform::describe(e));
            fail(std::current_exception());
            return;
        }
    }
    // The loop also ends on close(), so completion is asked for and not assumed.
    if (isComplete()) LOG4CXX_INFO(logger(), "Verification complete");
}

// The first call copies the objects to close and sets the flag in one hold; later calls return.
// Since initialize() checks that flag in the same hold in which it stores each object, an object
// is either among the copies or closed by initialize() itself.
void ThexVerifier::close() {
    std::shared_ptr<kelvra::KelvraClient> client;
    std::shared_ptr<thex::ThexFileComparator> comparator;
    std::shared_ptr<thex::ThexFile> received;
    {
        platform::Synchronized sync(getMonitor());
        if (closed_) return;
        LOG4CXX_DEBUG(logger(), "Closing thex verifier");
        client = thexClient_;
        comparator = comparator_;
        received = received_;
        closed_ = true;
    }
    // The nested client's close waits for its threads, which may report
    // through the callbacks and so take this verifier's monitor: it runs
    // without the monitor.
    if (client) {
        try {
            client->close(false);
            // Taken only after the client's close has returned. If that close throws, the error is
            // logged and the remaining objects are still closed.
            platform::Synchronized sync(getMonitor());
            thexClient_.reset();
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "Error closing thex client: " << e.what());
        }
    }
    // The client goes first, so that the document's download has stopped before the comparator and
    // the trees are closed. The calculated tree was handed in by the creator, yet it is closed
    // here too and cannot be counted on afterwards. The base class comes last.
    if (comparator) comparator->close();
    calculated_->close();
    if (received) received->close();
    AbstractContentVerifier::close();
}

}  // namespace kelvrautil
