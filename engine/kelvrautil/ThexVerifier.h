#pragma once
// Verifies downloaded bytes range by range against the Tiger hash tree whose
// root the authority names. The authority's headers carry the root as a tree
// URN (X-Content-URN) and the tree document's location with that root
// (X-Thex-URI: URI ";" Base32 root). The verifier fetches the document with
// a nested download client of its own (its first kilobyte, then the levels
// from the root down to the one whose nodes span 64 KiB), checks the
// received nodes against each other and the root as they arrive, and
// compares the received 64 KiB nodes with the calculated tree that the
// download's writes feed. A matching node makes its content verified; a node
// that differs has its content un-written and reported corrupted, so that
// the download fetches it again, and is compared again once recomputed.
//
// API:
//   createContentVerifier(calculated, headers, size)  the only way to build
//       one; none without a usable tree URN and tree URI (only http and
//       https documents are fetched), or for an unknown size
//   parseUri(value), parseRoot(value)  the pieces of an X-Thex-URI value
//       (platform::ParseException "Expected 2 tokens, got <n>")
//   toString()   "ThexVerifier ( <uri> )", also the thread's name
//   getDigestRaf()  the calculated tree's ThexRaf
//   alignRanges  to whole leaves of the calculated tree
//   setGoal     the goal is clipped to the file: bytes past its end can
//       never be verified, and an open goal would never be covered
//
// Ends: the wait for the document's description ends when the verifier is
// closed and when the nested download ends without one (a document shorter
// than a kilobyte, a failed fetch); it never holds the verifier's monitor.
// A document whose level 0 holds more than one node (a tree serialised
// shallower than the file's) cannot be paired with the calculated tree and
// ends the verification with verificationFailed, as does a document for
// another file size.
//
// "thex.kbps" (system property): a whole number of kilobits per second for
// the document download; 1 to 7 give the least rate the throttle takes (1
// byte per ms); 0 or less, or not a number, no limit (with a warning for
// numbers).
//
// Locks: the monitor guards closed_, the client and the comparator. close
// takes the monitor, then the nested client's lock; the wait for metadata
// and the comparisons run without the monitor. A failure callback holds the
// repair file's io lock and takes the monitor inside it.

#include "kelvra/event/VerificationSource.h"
#include "kelvra/verifier/AbstractContentVerifier.h"
#include "kelvrautil/TreeHashUrn.h"
#include "platform/URL.h"
#include "thex/HashCompareCallback.h"
#include "util/RangeSet.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kelvra {
class KelvraClient;
namespace event {
class DownloadListener;
}
}  // namespace kelvra

namespace net {
class HttpHeaders;
}

namespace thex {
class HashTreeParameters;
class ThexFile;
class ThexFileComparator;
}  // namespace thex

namespace kelvrautil {

class ThexSelfVerifier;

class ThexVerifier : public kelvra::verifier::AbstractContentVerifier, public kelvra::event::VerificationSource {
public:
    static constexpr int64_t COMPARE_SPAN = 65536;
    static constexpr const char* KBPS_PROPERTY = "thex.kbps";
    static constexpr int32_t CLIENT_DISPATCH_PRIORITY = 4;
    static constexpr std::chrono::milliseconds CONTENT_WAIT_PERIOD{1000};

    // Turns comparison results into verdicts: for the tree verifier a match
    // is verified content and a mismatch corrupted content; for the nested
    // download's self verifier only a mismatch counts, and its range (a
    // position in the serialised tree) is moved by the document's hash
    // offset so that the failing node itself is fetched again. Holds the
    // verifier weakly: the tree files that call it belong to the verifier.
    class ThexVerifierCallback : public thex::HashCompareCallback {
    public:
        explicit ThexVerifierCallback(const std::shared_ptr<ThexVerifier>& verifier);
        // received: the tree whose hash offset moves the self verifier's ranges.
        ThexVerifierCallback(const std::shared_ptr<ThexSelfVerifier>& verifier,
                             const std::shared_ptr<thex::ThexFile>& received);

        void hashCompareSuccess(const util::Range& range) override;
        void hashCompareFailure(const util::Range& range) override;
        bool isSelf() const { return self_; }

    private:
        std::weak_ptr<ThexVerifier> verifier_;
        std::weak_ptr<ThexSelfVerifier> selfVerifier_;
        std::weak_ptr<thex::ThexFile> received_;
        bool self_;
    };

    static std::shared_ptr<ThexVerifier> createContentVerifier(std::shared_ptr<thex::ThexFile> calculated,
                                                               const net::HttpHeaders& headers, int64_t fileSize);
    static std::string parseUri(const std::string& value);
    static std::string parseRoot(const std::string& value);
    // The document download's rate in bytes per ms for a "thex.kbps" value;
    // none for no limit.
    static std::optional<double> rateForKbps(const std::optional<std::string>& value);

    // platform::IOException when the URI is not an http or https URL.
    ThexVerifier(std::shared_ptr<thex::ThexFile> calculated, const std::string& thexUri, TreeHashUrn rootHashUrn,
                 int64_t fileSize);
    ~ThexVerifier() override;

    std::string toString() const override;
    bool isClosed() override;
    void close() override;
    void setGoal(const util::RangeSet& goal) override;
    util::RangeSet alignRanges(const util::RangeSet& ranges, int64_t limit) override;
    std::shared_ptr<io::ChainableRaf> getDigestRaf() override;

    const std::string& getThexUri() const { return thexUri_; }
    const platform::URL& getThexUrl() const { return thexUrl_; }
    int64_t getFileSize() const { return fileSize_; }
    // The received level compared, once initialized (tests); -1 before.
    int32_t getLevel();
    std::shared_ptr<kelvra::KelvraClient> getThexClient();
    std::shared_ptr<thex::ThexFile> getReceivedThexFile();
    std::shared_ptr<thex::ThexFile> getCalculatedThexFile() const { return calculated_; }

protected:
    void doVerification() override;

private:
    bool initialize();
    bool validateThexFiles();
    std::shared_ptr<kelvra::KelvraClient> createThexClient(const std::shared_ptr<thex::ThexFile>& file);
    void schedule(const util::RangeSet& ranges);
    void fail(const std::exception_ptr& e);
    // The content already written fed again into the recalculated tree.
    void recalculate(const std::string& algorithm, const thex::HashTreeParameters& received);

    const std::shared_ptr<thex::ThexFile> calculated_;
    const std::string thexUri_;
    platform::URL thexUrl_;
    const TreeHashUrn rootHashUrn_;
    const int64_t fileSize_;

    // Guarded by the monitor.
    std::shared_ptr<thex::ThexFile> received_;
    std::shared_ptr<kelvra::KelvraClient> thexClient_;
    std::shared_ptr<thex::ThexFileComparator> comparator_;
    std::shared_ptr<ThexVerifierCallback> verifierCallback_;
    std::shared_ptr<ThexVerifierCallback> selfVerifierCallback_;
    std::shared_ptr<kelvra::event::DownloadListener> endListener_;
    int32_t level_ = -1;
    bool closed_ = false;
};

}  // namespace kelvrautil
