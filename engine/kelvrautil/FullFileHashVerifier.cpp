/*
 * Checks a whole file against one hash announced in response headers. createContentVerifier picks
 * the hash and a digest to match; doVerification then reads the file through hashMatches and
 * either reports success or un-writes everything and tries again until the allowed re-fetches are
 * used up. md_ carries the state of the pass in progress, whereas the re-fetch limit and the pass
 * count are atomics that other threads may use meanwhile.
 */
#include "kelvrautil/FullFileHashVerifier.h"

#include "io/RafInputStream.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/RepairRaf.h"
#include "kelvra/event/VerificationEvent.h"
#include "kelvrautil/ContentHashUrn.h"
#include "kelvrautil/TreeHashUrn.h"
#include "net/HttpHeaders.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "thex/HashTreeDigest.h"
#include "thex/MessageDigest.h"
#include "thex/MessageDigestFactory.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace kelvrautil {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.kelvrautil.FullFileHashVerifier");
    return l;
}

constexpr int32_t BUFFER_SIZE = 8192;

std::vector<std::string> values(const net::HttpHeaders& headers, const std::string& name) {
    std::vector<std::string> out;
    // headers(name) can give null, which leaves the list empty.
    if (auto it = headers.headers(name)) {
        while (it->hasNext()) out.push_back(it->next());
    }
    return out;
}

// Logged at debug level only, since an unusable value just makes the caller go on without it.
void couldNot(const std::exception& e) {
    LOG4CXX_DEBUG(logger(), "Could not construct FullFileHashVerifier: " << platform::describe(e));
}

}  // namespace

// Looks for a hash in order of preference: the first usable tree hash URN, then the first usable
// content hash URN, then the last Content-MD5 value. A URN that passes its test but can't be made
// into a verifier is logged and passed over. The result is null when the size is negative or no
// usable hash was found, so callers must check it.
std::shared_ptr<FullFileHashVerifier> FullFileHashVerifier::createContentVerifier(const net::HttpHeaders& headers,
                                                                                  int64_t fileSize,
                                                                                  int32_t maxRefetches) {
    if (fileSize < 0) return nullptr;
    std::shared_ptr<FullFileHashVerifier> v;
    const std::vector<std::string> urns = values(headers, "X-Content-URN");
    for (const std::string& value : urns) {
        if (!TreeHashUrn::isTreeHashUrn(value)) continue;
        try {
            const TreeHashUrn urn = TreeHashUrn::parse(value);
            // The tree digest wraps the plain one and is given the URN's segment size, so that its
            // result is comparable with the URN's hash.
            auto md = std::make_unique<thex::HashTreeDigest>(thex::MessageDigestFactory::getInstance(urn.getAlgorithm()),
                                                             urn.getSegmentSize());
            v = std::make_shared<FullFileHashVerifier>(std::move(md), fileSize, urn.getHash());
            break;
        } catch (const std::exception& e) {
            couldNot(e);
        }
    }
    if (!v) {
        for (const std::string& value : urns) {
            if (!ContentHashUrn::isContentHashUrn(value)) continue;
            try {
                const ContentHashUrn urn = ContentHashUrn::parse(value);
                v = std::make_shared<FullFileHashVerifier>(thex::MessageDigestFactory::getInstance(urn.getAlgorithm()),
                                                           fileSize, urn.getHash());
                break;
            } catch (const std::exception& e) {
                couldNot(e);
            }
        }
    }
    if (!v) {
        const std::vector<std::string> md5s = values(headers, "Content-MD5");
        if (!md5s.empty()) {
            try {
                // Earlier values are not tried when the last one is unreadable.
                const ContentHashUrn urn = ContentHashUrn::parseContentMd5(md5s.back());
                v = std::make_shared<FullFileHashVerifier>(thex::MessageDigestFactory::getInstance("md5"), fileSize,
                                                           urn.getHash());
            } catch (const std::exception& e) {
                couldNot(e);
            }
        }
    }
    if (v) v->setMaxRefetches(maxRefetches);
    return v;
}

FullFileHashVerifier::FullFileHashVerifier(std::unique_ptr<thex::MessageDigest> md, int64_t fileSize,
                                           std::vector<uint8_t> hash)
    : md_(std::move(md)), fileSize_(fileSize), hash_(std::move(hash)) {
    if (!md_) throw platform::NullPointerException("md");
    if (fileSize_ < 0) throw platform::IllegalArgumentException("fileSize can't be negative");
    // A hash of another size could never match, so it is refused here instead of showing up later
    // as corrupt content: 20 bytes with a 16-byte digest throws.
    if (static_cast<int64_t>(hash_.size()) != md_->getDigestLength())
        throw platform::IllegalArgumentException("Digest length doesn't equal hash length");
}

FullFileHashVerifier::~FullFileHashVerifier() = default;

std::string FullFileHashVerifier::toString() const {
    static const char* const HEX = "0123456789abcdef";
    std::string hex;
    // High half first and two digits for each byte, so 0x0a becomes "0a" and leading zeros are
    // kept.
    for (uint8_t b : hash_) {
        hex += HEX[b >> 4];
        hex += HEX[b & 15];
    }
    return "FullFileHashVerifier( " + hex + " )";
}

// A negative limit becomes 0, which makes the first mismatch final.
void FullFileHashVerifier::setMaxRefetches(int32_t n) { maxRefetches_.store(std::max(n, 0)); }

int32_t FullFileHashVerifier::getMaxRefetches() const { return maxRefetches_.load(); }

int32_t FullFileHashVerifier::getPasses() const { return passes_.load(); }

// Hashes exactly fileSize_ bytes in pieces: 10000 bytes are asked for as 8192 and then 1808. A
// short read does no harm, since only the n bytes obtained are hashed and counted. For an empty
// file the loop doesn't run and the digest of no input is compared.
bool FullFileHashVerifier::hashMatches() {
    io::RafInputStream in(getRepairRaf());
    std::vector<uint8_t> buf(BUFFER_SIZE);
    int64_t read = 0;
    while (read < fileSize_) {
        const int32_t want = static_cast<int32_t>(std::min<int64_t>(BUFFER_SIZE, fileSize_ - read));
        const int32_t n = in.read(buf.data(), 0, want);
        if (n < 0) {
            in.close();
            // The digest already holds part of the file; the reset keeps those bytes out of any
            // later pass.
            md_->reset();
            throw platform::EOFException("Expected " + std::to_string(fileSize_) + ", got " + std::to_string(read));
        }
        md_->engineUpdate(buf.data(), 0, n);
        read += n;
    }
    in.close();
    // Counts only passes that read the full size; one that meets an early end throws above.
    passes_.fetch_add(1);
    return md_->digest() == hash_;
}

void FullFileHashVerifier::doVerification() {
    // Ranges include both ends, so 100 bytes give 0-99. An empty file would give 0 to -1, which is
    // no range, hence none.
    const std::optional<util::Range> whole =
        fileSize_ > 0 ? std::optional<util::Range>(util::Range(int64_t{0}, fileSize_ - 1)) : std::nullopt;
    int32_t refetches = 0;
    for (;;) {
        if (closeCalled()) return;
        const bool match = hashMatches();
        // Hashing a large file takes time, so a close made during the pass is noticed here, before
        // any event is fired.
        if (closeCalled()) return;
        auto dispatch = getDispatch();
        if (match) {
            // The bytes are reported before the completion; an empty file has none to report and
            // only completes.
            if (whole)
                dispatch->fireBytesVerified(std::make_shared<kelvra::event::VerificationEvent>(getEventSource(), *whole));
            dispatch->fireVerificationCompleted(std::make_shared<kelvra::event::VerificationEvent>(getEventSource()));
            return;
        }
        // An empty file has nothing to un-write, so another try could not change the outcome.
        if (!whole) {
            dispatch->fireVerificationFailed(std::make_shared<kelvra::event::VerificationEvent>(
                getEventSource(),
                std::make_exception_ptr(platform::IOException("Zero length file with bad hash"))));
            return;
        }
        // The limit is read anew at each mismatch, so a change made during a pass counts. With a
        // limit of 2, the first two mismatches lead to another try and the third fails with "after
        // 2 re-fetches".
        if (refetches >= getMaxRefetches()) {
            LOG4CXX_WARN(logger(), toString() << ": the file still does not match after " << refetches
                                              << " re-fetches; giving up");
            dispatch->fireVerificationFailed(std::make_shared<kelvra::event::VerificationEvent>(
                getEventSource(), std::make_exception_ptr(platform::IOException(
                                      "File hash does not match after " + std::to_string(refetches) +
                                      " re-fetches"))));
            return;
        }
        ++refetches;
        std::shared_ptr<kelvra::RepairRaf> raf = getRepairRaf();
        // Held from the commit check to the event, so the check still holds when the bytes are
        // un-written. It is released at the end of this turn of the loop, before the next pass
        // reads the file.
        platform::Synchronized io(*raf->getIoLock());
        if (raf->isCommitted(*whole)) {
            // Done before the event is fired, so a listener that reacts to the corruption already
            // finds the bytes un-written.
            raf->unwrite(*whole);
            dispatch->fireBytesCorrupted(std::make_shared<kelvra::event::VerificationEvent>(getEventSource(), *whole));
        }
    }
}

}  // namespace kelvrautil
