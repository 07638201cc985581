#pragma once
// The verifier of every cached download: one object is both the download's
// header verifier and its content verifier. It trusts bytes by the authority
// of their source first and moves to hash verification once the hash data
// has been proven on the authority's leading bytes:
//   1. An auth verifier accepts exactly the ranges an authoritative source
//      (the authority, or a registered gateway URL) delivered; they are
//      passed to the client at once.
//   2. Once an authoritative response names verification metadata (a tree
//      URN with a matching tree document, or a whole-content hash) a content
//      verifier (tree or whole-file hash) runs beside it; its verdicts are
//      collected, not passed on.
//   3. When the content verifier has verified a range containing the first
//      range the auth verifier accepted, the hash data is proven: what only
//      the content verifier had verified is passed on, the auth verifier
//      closes, the content verifier reports to the client directly,
//      FIRST_BYTES_VERIFIED is set and verificationMetadataMatchesAuthority
//      lets the engine schedule the other sources (mirrors, gateways, peers).
//   4. Corruption reported by the content verifier before that proof marks
//      the hash data wrong: the content verifier closes, the auth verifier
//      reports directly and unthrottled, FIRST_BYTES_CORRUPT is set, and
//      non-authoritative sources are refused from then on.
// While both run, the auth verifier's reading is capped at 0.9 times the
// content verifier's rate, so that the proof comes early.
//
// Header verification (verifyHeaders, on the fetch threads): authoritative
// responses teach the size, the Last-Modified date and the verification
// metadata; other responses wait (at most the given wait, 30 s from the
// engine) for a state change before the proof, are checked for the known
// size after it, and are refused after FIRST_BYTES_CORRUPT or a size change
// before any proof. A file below 65536 bytes never gets a content verifier.
//
// Trust: the stored headers given at creation count as the authority's
// (their X-Content-URN, X-Thex-URI and Content-MD5 name the hash data the
// authority's bytes are checked with). They must be the end-to-end headers
// of the authority's response as the cache stored them, never headers of
// the browser's request: a page could otherwise name a tree of its own and
// let a mirror poison the cache.
//
// API:
//   create(authority, gateways, storedHeaders)  the only way to build one
//   addGatewayUrn(url)   one more URL text (exact, fragment included) that
//                        counts as authoritative
//   isAuthoritative(url) the authority by its text before "#", or a gateway
//   getFileSize()        the size once Last-Modified is known too, else -1
//   getState(), getStateString(state), STATE_* bits (only ever gained)
//   verifyHeaders(url, headers[, waitMs])
//   toString()           "KeystoneVerifier (<authority before #>)", also the
//                        name of its thread
//
// Locks, outer first: the state lock (guards the state; blocked header
// verifications wait on it), the keystone's monitor, the auth verifier's
// monitor, the dispatch's locks. The verdict handlers take the state lock
// before the monitor. The state is read without a lock.

#include "kelvra/event/DownloadListener.h"
#include "kelvra/event/MetadataDiscoveryListener.h"
#include "kelvra/event/MetadataDiscoverySource.h"
#include "kelvra/event/VerificationListener.h"
#include "kelvra/verifier/AbstractContentVerifier.h"
#include "kelvra/verifier/DualVerifier.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "kelvrautil/GatewayVerifier.h"
#include "net/EndToEndHeaders.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "platform/URL.h"
#include "util/RangeSet.h"
#include "util/RateCalculator.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace thex {
class ThexFile;
}

namespace kelvrautil {

class AuthVerifier;

class KeystoneVerifier : public kelvra::verifier::AbstractContentVerifier,
                         public kelvra::verifier::HeaderVerifier,
                         public kelvra::verifier::DualVerifier,
                         public GatewayVerifier,
                         public kelvra::event::VerificationListener,
                         public kelvra::event::DownloadListener,
                         public kelvra::event::MetadataDiscoveryListener,
                         public kelvra::event::MetadataDiscoverySource {
public:
    static constexpr int32_t INITIAL = 0;
    static constexpr int32_t FILE_SIZE_KNOWN = 1;
    static constexpr int32_t CONTENT_URN_KNOWN = 2;
    static constexpr int32_t FIRST_BYTES_VERIFIED = 4;
    static constexpr int32_t FIRST_BYTES_CORRUPT = 8;
    static constexpr int32_t FILE_SIZE_CHANGED = 16;
    static constexpr int32_t STATE_COUNT = 6;
    static constexpr std::array<const char*, STATE_COUNT> STATE_STRINGS = {
        "INITIAL", "FILE_SIZE_KNOWN", "CONTENT_URN_KNOWN", "FIRST_BYTES_VERIFIED", "FIRST_BYTES_CORRUPT",
        "FILE_SIZE_CHANGED"};

    static constexpr int64_t VERIFICATION_FILE_SIZE_THRESHOLD = 65536;
    static constexpr double AUTH_THROTTLE_FACTOR = 0.9;
    static constexpr int64_t START_SEGMENT_SIZE = 65536;
    static constexpr int64_t HEADER_VERIFICATION_WAIT_MS = 30000;

    static constexpr int32_t AUTHORITATIVE = 0;
    static constexpr int32_t NON_AUTHORITATIVE = 1;

    // Judges one response's headers, waiting at most waitMs.
    class Verifier {
    public:
        virtual ~Verifier() = default;
        virtual bool verifyHeaders(const platform::URL& url, const net::EndToEndHeaders& headers, int64_t waitMs) = 0;
    };
    // Picks the verifier for the keystone's current state.
    class VerifierFactory {
    public:
        virtual ~VerifierFactory() = default;
        virtual Verifier& getVerifier() = 0;
    };
    class StateChangingVerifier;
    class SanityCheckingVerifier;
    class BlockingVerifier;
    class TrueVerifier;
    class FalseVerifier;
    class AuthoritativeHeaderVerifierFactory;
    class NonAuthoritativeHeaderVerifierFactory;

    static Verifier& TRUE_VERIFIER();
    static Verifier& FALSE_VERIFIER();

    // gateways: URL texts that count as authoritative from the start (none:
    // empty). storedHeaders: the authority's stored end-to-end response
    // headers (see Trust above), or none. platform::IllegalStateException
    // "Could not instantiate Tiger digest!" without a Tiger digest.
    static std::shared_ptr<KeystoneVerifier> create(const platform::URL& authority,
                                                    const std::optional<std::vector<std::string>>& gateways,
                                                    const net::HttpHeaders* storedHeaders);
    ~KeystoneVerifier() override;

    // ---- HeaderVerifier ----
    platform::URL getAuthority() const override { return authority_; }
    std::optional<std::string> getContentHashName() const override { return std::nullopt; }
    int64_t getFileSize() const override;
    bool isAuthoritative(const platform::URL& url) const override;
    bool verifyHeaders(const platform::URL& url, const net::EndToEndHeaders& headers) override;
    bool verifyHeaders(const platform::URL& url, const net::EndToEndHeaders& headers, int64_t waitMs);

    // ---- GatewayVerifier ----
    void addGatewayUrn(const std::string& url) override;
    bool isGateway(const platform::URL& url) const;
    std::optional<platform::URL> getGatewayUrl() const;

    // ---- ContentVerifier ----
    util::RangeSet alignRanges(const util::RangeSet& ranges, int64_t limit) override;
    std::shared_ptr<io::ChainableRaf> getDigestRaf() override;
    void setGoal(const util::RangeSet& goal) override;
    void close() override;
    bool isClosed() override;
    // The stored headers are judged first, on the calling thread, as if the
    // authority had sent them: the engine, which starts its scheduling
    // right after, then knows the size (and so uses every source) from the
    // start, and a content verifier may already be running.
    void startVerification() override;

    // ---- VerificationListener (the auth and the content verifier) ----
    void bytesVerified(const kelvra::event::VerificationEvent& e) override;
    void bytesCorrupted(const kelvra::event::VerificationEvent& e) override;
    void verificationCompleted(const kelvra::event::VerificationEvent& e) override;
    void verificationFailed(const kelvra::event::VerificationEvent& e) override;
    void verificationCanceled(const kelvra::event::VerificationEvent& e) override;
    void verificationStalled(const kelvra::event::VerificationEvent& e) override;

    // ---- DownloadListener (the download) ----
    void bytesReceived(const kelvra::event::DownloadEvent& e) override;
    void downloadCompleted(const kelvra::event::DownloadEvent&) override {}
    void downloadFailed(const kelvra::event::DownloadEvent& e) override;
    void downloadCanceled(const kelvra::event::DownloadEvent& e) override;
    void downloadStalled(const kelvra::event::DownloadEvent&) override {}

    // ---- MetadataDiscoveryListener ----
    void fileSizeDiscovered(const kelvra::event::MetadataDiscoveryEvent& e) override;
    void fileSizeDiscovered(int64_t size);
    void verificationMetadataMatchesAuthority(const kelvra::event::MetadataDiscoveryEvent&) override {}

    // ---- accessors ----
    int32_t getState() const;
    static std::string getStateString(int32_t state);
    int64_t getLastModified() const;
    std::shared_ptr<kelvra::verifier::ContentVerifier> getContentVerifier() const;
    std::shared_ptr<AuthVerifier> getAuthVerifier() const { return authVerifier_; }
    std::shared_ptr<thex::ThexFile> getThexFile() const { return thexFile_; }
    bool isVerificationComplete() const;
    std::string toString() const override;

protected:
    void doVerification() override;

private:
    class Classifier;

    KeystoneVerifier(const platform::URL& authority, const std::optional<std::vector<std::string>>& gateways,
                     const net::HttpHeaders* storedHeaders);
    void init();

    // Classification with the verbose log line; remembers the first gateway.
    bool classify(const platform::URL& url) const;
    VerifierFactory& factoryFor(bool authoritative);
    // Under the state lock: ORs the bits in, logs, wakes every waiter.
    void updateState(int32_t bits);
    // The content verifier the state-changing verifier found.
    void setContentVerifier(std::shared_ptr<kelvra::verifier::ContentVerifier> cv);
    // Hold the monitor.
    void tryProof();
    void capAuthVerifier();
    void uncapAuthVerifier();
    void fireOwn(const char* name, const std::optional<util::Range>& range, std::exception_ptr error);
    bool isFrom(const kelvra::event::VerificationEvent& e, const void* verifier) const;
    const void* contentIdentity() const;
    static std::string describeVerifier(kelvra::verifier::ContentVerifier& cv);

    const platform::URL authority_;
    const std::string authorityBaseUri_;
    mutable platform::Monitor gatewaysLock_;
    std::vector<std::string> gateways_;
    mutable std::optional<platform::URL> gatewayUrl_;
    const net::EndToEndHeaders headers_;

    std::atomic<int64_t> fileSize_{-1};
    std::atomic<int64_t> lastModified_{-1};
    std::atomic<int32_t> state_{INITIAL};
    mutable platform::Monitor stateLock_;
    bool verificationComplete_ = false;  // under the monitor
    bool closed_ = false;                // under the state lock

    std::shared_ptr<AuthVerifier> authVerifier_;
    std::shared_ptr<kelvra::verifier::ContentVerifier> contentVerifier_;  // under the monitor
    std::shared_ptr<thex::ThexFile> thexFile_;
    util::RangeSet authVerifiedRanges_;
    util::RangeSet contentVerifiedRanges_;
    util::RateCalculator authVerifierRateCalc_;
    util::RateCalculator contentVerifierRateCalc_;
    bool authListenerAdded_ = false;  // under the monitor

    std::unique_ptr<StateChangingVerifier> stateChangingVerifier_;
    std::unique_ptr<SanityCheckingVerifier> sanityCheckingVerifier_;
    std::unique_ptr<BlockingVerifier> blockingVerifier_;
    std::array<std::unique_ptr<VerifierFactory>, 2> verifierFactories_;

    log4cxx::LoggerPtr log_;
    log4cxx::LoggerPtr verbose_;
};

}  // namespace kelvrautil
