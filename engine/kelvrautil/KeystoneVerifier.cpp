/*
 * Decides which responses and which bytes count as the authority's file. Responses from the
 * authority or a gateway set the size, the date and a content verifier; other sources wait until
 * the state changes. Meanwhile the auth verifier reports the authority's bytes, while ranges from
 * the content verifier are held back until its first range covers the first auth range. That proof
 * hands the work to the content verifier; corruption before it leaves the auth verifier in charge.
 * State bits are only added, under stateLock_, and where both locks are held stateLock_ is taken
 * before the inherited monitor.
 */
#include "kelvrautil/KeystoneVerifier.h"

#include "kelvra/KelvraDispatch.h"
#include "kelvra/RepairRaf.h"
#include "kelvra/event/DownloadEvent.h"
#include "kelvra/event/MetadataDiscoveryEvent.h"
#include "kelvra/event/VerificationEvent.h"
#include "kelvrautil/AuthVerifier.h"
#include "kelvrautil/FullFileHashVerifier.h"
#include "kelvrautil/ThexVerifier.h"
#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "thex/ThexFile.h"
#include "thex/ThexFileFactory.h"
#include "thex/ThexRaf.h"
#include "throttle/BasicThrottle.h"
#include "util/BelmoorDirCreator.h"
#include "util/FileUtil.h"
#include "util/Util.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <strings.h>

namespace kelvrautil {

namespace {

constexpr const char* CLASS_NAME = "com.ravazivadazizod.kelvrautil.KeystoneVerifier";

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string trimmed(std::string s) {
    // Characters up to and including the space go from both ends.
    size_t a = 0;
    while (a < s.size() && static_cast<unsigned char>(s[a]) <= ' ') ++a;
    size_t b = s.size();
    while (b > a && static_cast<unsigned char>(s[b - 1]) <= ' ') --b;
    return s.substr(a, b - a);
}

// Accepts a number only if it fills the whole text: "1000" and "+1000" give 1000, while an empty
// text, "12a" and a value too big for 64 bits give -1, which callers read as unknown.
int64_t parseDecimal(const std::string& text) {
    int64_t v = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || end != last || first == last) return -1;
    return v;
}

// The total size a response states; -1 when it states none readable.
int64_t statedSize(const net::HttpHeaders& headers) {
    const int32_t code = headers.getResponseCode();
    if (code == 200) {
        // Content-Length states the total only for a 200; in a 206 it is the length of the part,
        // so Content-Range is read there instead.
        const auto length = headers.getHeader("Content-Length");
        return length ? parseDecimal(trimmed(*length)) : -1;
    }
    if (code == 206 || code == 416) {
        const auto range = headers.getHeader("Content-Range");
        if (!range) return -1;
        const size_t slash = range->find('/');
        if (slash == std::string::npos) return -1;  // "Couldn't find '/' :" + value
        const std::string total = trimmed(range->substr(slash + 1));
        if (total == "*") return -1;
        return parseDecimal(total);
    }
    return -1;
}

std::string baseOf(const std::string& url) {
    const size_t hash = url.find('#');
    return hash == std::string::npos ? url : url.substr(0, hash);
}

std::vector<std::string> valuesOf(const net::HttpHeaders& headers, const std::string& name) {
    std::vector<std::string> out;
    if (auto it = headers.headers(name)) {
        while (it->hasNext()) out.push_back(it->next());
    }
    return out;
}

// Both ends are inclusive, so 0 to 99 counts 100 bytes. A range open at either end has no size and
// gives -1.
double sizeOf(const util::Range& r) {
    if (r.isMinNegInf() || r.isMaxPosInf()) return -1;
    return static_cast<double>(r.getMax() - r.getMin() + 1);
}

}  // namespace

// ---- the header verifiers ----

class KeystoneVerifier::TrueVerifier : public KeystoneVerifier::Verifier {
public:
    bool verifyHeaders(const platform::URL&, const net::EndToEndHeaders&, int64_t) override { return true; }
};

class KeystoneVerifier::FalseVerifier : public KeystoneVerifier::Verifier {
public:
    bool verifyHeaders(const platform::URL&, const net::EndToEndHeaders&, int64_t) override { return false; }
};

// One shared object is enough, since this verifier and its opposite keep no state.
KeystoneVerifier::Verifier& KeystoneVerifier::TRUE_VERIFIER() {
    static TrueVerifier v;
    return v;
}

KeystoneVerifier::Verifier& KeystoneVerifier::FALSE_VERIFIER() {
    static FalseVerifier v;
    return v;
}

// Learns the size, the date and the verification metadata from an
// authoritative response; always accepts it.
class KeystoneVerifier::StateChangingVerifier : public KeystoneVerifier::Verifier {
public:
    explicit StateChangingVerifier(KeystoneVerifier& k) : k_(k) {}

    bool verifyHeaders(const platform::URL&, const net::EndToEndHeaders& headers, int64_t) override {
        // Handles one authoritative response at a time, so two of them cannot both find no content
        // verifier and install one.
        platform::Synchronized own(monitor_);
        const int64_t size = statedSize(headers);
        // A date that cannot be read, like a size, counts as unknown: it is
        // the source's text, and the state-changing verifier never refuses.
        int64_t date = -1;
        try {
            date = headers.getHeaderDate("Last-Modified");
        } catch (const std::exception& e) {
            LOG4CXX_DEBUG(k_.log_, "Unreadable Last-Modified: " << e.what());
        }

        // The stored headers count as the authority's: their verification
        // metadata applies to a response that lacks it. The response's own
        // set is never changed, since its callers see what the source sent.
        const net::EndToEndHeaders* working = &headers;
        std::optional<net::EndToEndHeaders> merged;
        // Stored headers are merged in while no tree verifier is installed and a size is known or
        // stated now. The address test skips the merge when startVerification passes the stored
        // set itself.
        const int32_t state = k_.state_.load();
        if ((state & CONTENT_URN_KNOWN) == 0 && ((state & FILE_SIZE_KNOWN) != 0 || size != -1) &&
            &headers != &k_.headers_) {
            merged.emplace(headers);
            if (auto keys = k_.headers_.headerKeys()) {
                while (keys->hasNext()) {
                    const std::string name = keys->next();
                    const std::vector<std::string> have = valuesOf(*merged, name);
                    for (const std::string& value : valuesOf(k_.headers_, name)) {
                        // Adds just the values the response lacks: if it has "a" and the stored
                        // set has "a" and "b" under the same name, "b" is added.
                        if (std::find(have.begin(), have.end(), value) == have.end())
                            merged->addHeader(name, value, true);
                    }
                }
            }
            working = &*merged;
        }

        {
            platform::Synchronized st(k_.stateLock_);
            // The first size learned is kept here: a different one later sets FILE_SIZE_CHANGED
            // and leaves fileSize_ alone. Testing and storing under stateLock_ keeps this in step
            // with fileSizeDiscovered.
            const int64_t known = k_.fileSize_.load();
            if (known == -1 && size != -1) {
                LOG4CXX_DEBUG(k_.log_, "Setting file size to " << size);
                // Stored before the state changes, so a thread woken by updateState already finds
                // the size.
                k_.fileSize_.store(size);
                try {
                    // A tree that cannot be sized is logged and the response still accepted; the
                    // state change must follow either way, or waiting sources would not learn of
                    // the size.
                    k_.thexFile_->setFileSize(size);
                } catch (const std::exception& e) {
                    LOG4CXX_WARN(k_.log_, "Could not size the calculated tree: " << platform::describe(e));
                }
                k_.updateState(FILE_SIZE_KNOWN);
            } else if (known != -1 && size != known) {
                LOG4CXX_DEBUG(k_.log_, "File size change detected; was " << known << ", now " << size);
                k_.updateState(FILE_SIZE_CHANGED);
            }
        }
        {
            platform::Synchronized m(k_.getMonitor());
            // The first readable date is kept. It has to be stored before handleMetadata runs,
            // because getFileSize() gives -1 until a date is known.
            if (date != -1 && k_.lastModified_.load() == -1) {
                LOG4CXX_DEBUG(k_.log_, "Setting last modified to " << date);
                k_.lastModified_.store(date);
            }
        }
        handleMetadata(*working);
        return true;
    }

private:
    void handleMetadata(const net::EndToEndHeaders& headers) {
        // Reads fileSize_ directly, so a small file is recognised even without a date. It gets no
        // content verifier, and the auth verifier alone checks it.
        if ((k_.state_.load() & FILE_SIZE_KNOWN) != 0 && k_.fileSize_.load() < VERIFICATION_FILE_SIZE_THRESHOLD) {
            LOG4CXX_INFO(k_.log_, "File size " << k_.fileSize_.load() << " too small for verification");
            return;
        }
        const int64_t s = k_.getFileSize();
        const auto installed = k_.getContentVerifier();
        if (!installed) {
            // A tree is tried first because it can verify parts of the file, while the full-file
            // hash gives a verdict only when all bytes are there. With an unknown date s is -1,
            // and the full-file verifier is not created.
            std::shared_ptr<kelvra::verifier::ContentVerifier> found =
                ThexVerifier::createContentVerifier(k_.thexFile_, headers, s);
            if (!found && !k_.isVerificationComplete()) found = FullFileHashVerifier::createContentVerifier(headers, s);
            if (found) k_.setContentVerifier(found);
        } else if (!std::dynamic_pointer_cast<ThexVerifier>(installed)) {
            if (auto tree = ThexVerifier::createContentVerifier(k_.thexFile_, headers, s)) k_.setContentVerifier(tree);
        }
        // Asks again what is installed, because setContentVerifier drops the new verifier when the
        // keystone is closed. With a full-file verifier the bit stays clear, so later responses
        // are still searched for a tree.
        if (std::dynamic_pointer_cast<ThexVerifier>(k_.getContentVerifier())) {
            platform::Synchronized st(k_.stateLock_);
            k_.updateState(CONTENT_URN_KNOWN);
        }
    }

    KeystoneVerifier& k_;
    platform::Monitor monitor_;
};

class KeystoneVerifier::SanityCheckingVerifier : public KeystoneVerifier::Verifier {
public:
    explicit SanityCheckingVerifier(KeystoneVerifier& k) : k_(k) {}
    bool verifyHeaders(const platform::URL&, const net::EndToEndHeaders& headers, int64_t) override {
        const int64_t known = k_.fileSize_.load();
        // While no size is known any response passes. Once it is 1000, a response that states 999
        // fails, and so does one that states no readable size.
        return known == -1 || statedSize(headers) == known;
    }

private:
    KeystoneVerifier& k_;
};

// Waits for the next state change, then answers as the verifier chosen for
// the new state does.
class KeystoneVerifier::BlockingVerifier : public KeystoneVerifier::Verifier {
public:
    explicit BlockingVerifier(KeystoneVerifier& k) : k_(k) {}
    bool verifyHeaders(const platform::URL& url, const net::EndToEndHeaders& headers, int64_t waitMs) override {
        const auto deadline = platform::Deadline::after(std::chrono::milliseconds(std::max<int64_t>(waitMs, 0)));
        {
            platform::Synchronized st(k_.stateLock_);
            // The state is read under the lock that updateState stores it under, so a change
            // cannot slip in between this reading and the wait.
            const int32_t s0 = k_.state_.load();
            while (k_.state_.load() == s0) {
                // Checked on each round, so a close or the passing of the deadline turns into a
                // refusal even after an early wake-up.
                if (k_.closed_ || std::chrono::steady_clock::now() >= deadline) return false;
                try {
                    k_.stateLock_.waitUntil(deadline);
                } catch (const platform::InterruptedException&) {
                    if (k_.closed_) return false;
                    LOG4CXX_DEBUG(k_.log_, "Unexpected interruption");
                }
            }
        }
        LOG4CXX_DEBUG(k_.log_, "Detected state change to " << getStateString(k_.state_.load()) << " in blocking verifier");
        // Only the rest of the time is handed on: of a wait of 10000 ms with 4000 used, 6000
        // remain. If the new state still has no verdict on the first bytes, the factory picks this
        // blocking verifier again for that rest, so a series of changes does not stretch the
        // total.
        const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::steady_clock::now())
                                 .count();
        // Called after stateLock_ is released, since the verifier chosen may take locks of its
        // own. The URL is classified afresh because a gateway may have been added during the wait.
        return k_.factoryFor(k_.classify(url)).getVerifier().verifyHeaders(url, headers, std::max<int64_t>(left, 0));
    }

private:
    KeystoneVerifier& k_;
};

// Chooses for the authority and the gateways. While the state is undecided their responses teach
// the keystone; after the proof they need only agree on the size; in the remaining states they are
// accepted as they are.
class KeystoneVerifier::AuthoritativeHeaderVerifierFactory : public KeystoneVerifier::VerifierFactory {
public:
    explicit AuthoritativeHeaderVerifierFactory(KeystoneVerifier& k) : k_(k) {}
    Verifier& getVerifier() override {
        platform::Synchronized st(k_.stateLock_);
        const int32_t s = k_.state_.load();
        // The state is a set of or-ed bits, so a value below FIRST_BYTES_VERIFIED has neither that
        // bit nor a higher one. The order of the bits therefore matters to this test.
        if (s < FIRST_BYTES_VERIFIED) return *k_.stateChangingVerifier_;
        if (s & FIRST_BYTES_VERIFIED) return *k_.sanityCheckingVerifier_;
        return TRUE_VERIFIER();
    }

private:
    KeystoneVerifier& k_;
};

// Chooses for the other sources. They wait while the state is undecided, join on a matching size
// after the proof, and are refused in the remaining states, where nothing proven exists to check
// their bytes against.
class KeystoneVerifier::NonAuthoritativeHeaderVerifierFactory : public KeystoneVerifier::VerifierFactory {
public:
    explicit NonAuthoritativeHeaderVerifierFactory(KeystoneVerifier& k) : k_(k) {}
    Verifier& getVerifier() override {
        platform::Synchronized st(k_.stateLock_);
        const int32_t s = k_.state_.load();
        if (s < FIRST_BYTES_VERIFIED) return *k_.blockingVerifier_;
        if (s & FIRST_BYTES_VERIFIED) return *k_.sanityCheckingVerifier_;
        return FALSE_VERIFIER();
    }

private:
    KeystoneVerifier& k_;
};

// The auth verifier's view of the keystone: it asks only whether a source is
// authoritative, and holds the keystone weakly (the keystone owns it).
class KeystoneVerifier::Classifier : public kelvra::verifier::HeaderVerifier {
public:
    // The authority is copied, so getAuthority answers even after the keystone is gone. The other
    // calls then give -1 or false.
    explicit Classifier(const std::shared_ptr<KeystoneVerifier>& k) : k_(k), authority_(k->authority_) {}
    platform::URL getAuthority() const override { return authority_; }
    std::optional<std::string> getContentHashName() const override { return std::nullopt; }
    int64_t getFileSize() const override {
        const auto k = k_.lock();
        return k ? k->getFileSize() : -1;
    }
    bool isAuthoritative(const platform::URL& url) const override {
        const auto k = k_.lock();
        return k && k->isAuthoritative(url);
    }
    bool verifyHeaders(const platform::URL& url, const net::EndToEndHeaders& headers) override {
        const auto k = k_.lock();
        return k && k->verifyHeaders(url, headers);
    }

private:
    std::weak_ptr<KeystoneVerifier> k_;
    const platform::URL authority_;
};

// ---- construction ----

std::shared_ptr<KeystoneVerifier> KeystoneVerifier::create(const platform::URL& authority,
                                                           const std::optional<std::vector<std::string>>& gateways,
                                                           const net::HttpHeaders* storedHeaders) {
    // Construction has two steps because init() calls shared_from_this(), which works only once a
    // shared_ptr owns the object.
    std::shared_ptr<KeystoneVerifier> k(new KeystoneVerifier(authority, gateways, storedHeaders));
    k->init();
    return k;
}

namespace {
net::EndToEndHeaders copyOf(const net::HttpHeaders* stored) {
    // Without stored headers the set stays empty, which startVerification takes as nothing to
    // learn from.
    net::EndToEndHeaders h;
    if (!stored) return h;
    h.setResponseCode(stored->getResponseCode());
    h.setResponseMessage(stored->getResponseMessage());
    h.setRequestMethod(stored->getRequestMethod());
    h.addHeaders(*stored);
    return h;
}
}  // namespace

KeystoneVerifier::KeystoneVerifier(const platform::URL& authority,
                                   const std::optional<std::vector<std::string>>& gateways,
                                   const net::HttpHeaders* storedHeaders)
    : authority_(authority),
      authorityBaseUri_(baseOf(authority.toExternalForm())),
      gateways_(gateways.value_or(std::vector<std::string>{})),
      headers_(copyOf(storedHeaders)),
      authVerifierRateCalc_(1000, 30, 1.0f),
      contentVerifierRateCalc_(1000, 30, 1.0f),
      log_(platform::Logging::getLogger(CLASS_NAME)),
      verbose_(platform::Logging::getLogger(util::Util::getVerboseLogName(CLASS_NAME))) {
    // These helpers hold a plain reference to the keystone. It owns them, so they do not outlive
    // it.
    stateChangingVerifier_ = std::make_unique<StateChangingVerifier>(*this);
    sanityCheckingVerifier_ = std::make_unique<SanityCheckingVerifier>(*this);
    blockingVerifier_ = std::make_unique<BlockingVerifier>(*this);
    verifierFactories_[AUTHORITATIVE] = std::make_unique<AuthoritativeHeaderVerifierFactory>(*this);
    verifierFactories_[NON_AUTHORITATIVE] = std::make_unique<NonAuthoritativeHeaderVerifierFactory>(*this);
}

void KeystoneVerifier::init() {
    // The classifier passes the auth verifier a weak view of the keystone; a shared pointer would
    // make the two keep each other alive.
    authVerifier_ = AuthVerifier::createContentVerifier(
        std::make_shared<Classifier>(std::static_pointer_cast<KeystoneVerifier>(shared_from_this())));
    std::filesystem::path dir = util::BelmoorDirCreator::getBelmoorDir().value_or(std::filesystem::temp_directory_path());
    const auto file = util::FileUtil::createAbstractTempFile(util::FileUtil::pickSafeFileName(authority_.toExternalForm()),
                                                             ".tmpthex", dir);
    // A tree file is required: thexFile_ is used without a null test elsewhere, so failure here
    // ends the creation.
    try {
        thexFile_ = thex::ThexFileFactory::getInstance().getReadWriteThexFile(file);
    } catch (const std::exception& e) {
        throw platform::IllegalStateException("Could not instantiate Tiger digest!", std::make_exception_ptr(e));
    }
    // The same segment size is used by alignRanges, so that aligned ranges fit the segments of the
    // calculated tree.
    thexFile_->setStartSegmentSize(START_SEGMENT_SIZE);
}

KeystoneVerifier::~KeystoneVerifier() = default;

std::string KeystoneVerifier::toString() const { return "KeystoneVerifier (" + authorityBaseUri_ + ")"; }

// ---- classification and header verification ----

bool KeystoneVerifier::classify(const platform::URL& url) const {
    const std::string text = url.toExternalForm();
    // The authority matches without regard to a fragment: its URL followed by "#x" counts as the
    // same. A gateway URL has to match in full, fragment included.
    bool authoritative = baseOf(text) == authorityBaseUri_;
    if (!authoritative) {
        platform::Synchronized g(gatewaysLock_);
        if (std::find(gateways_.begin(), gateways_.end(), text) != gateways_.end()) {
            authoritative = true;
            // The first gateway seen is remembered for getGatewayUrl and later ones do not replace
            // it. Classifying a URL thus has a side effect, which isGateway does not have.
            if (!gatewayUrl_) gatewayUrl_ = url;
        }
    }
    LOG4CXX_DEBUG(verbose_, "URL " << text << " is " << (authoritative ? "" : "not ") << "authoritative");
    return authoritative;
}

bool KeystoneVerifier::isAuthoritative(const platform::URL& url) const { return classify(url); }

bool KeystoneVerifier::isGateway(const platform::URL& url) const {
    platform::Synchronized g(gatewaysLock_);
    return std::find(gateways_.begin(), gateways_.end(), url.toExternalForm()) != gateways_.end();
}

std::optional<platform::URL> KeystoneVerifier::getGatewayUrl() const {
    platform::Synchronized g(gatewaysLock_);
    return gatewayUrl_;
}

void KeystoneVerifier::addGatewayUrn(const std::string& url) {
    platform::Synchronized g(gatewaysLock_);
    // The text is kept as given, so it must equal the external form of the URLs to be matched. A
    // duplicate only lengthens the search.
    gateways_.push_back(url);
}

KeystoneVerifier::VerifierFactory& KeystoneVerifier::factoryFor(bool authoritative) {
    return *verifierFactories_[authoritative ? AUTHORITATIVE : NON_AUTHORITATIVE];
}

bool KeystoneVerifier::verifyHeaders(const platform::URL& url, const net::EndToEndHeaders& headers) {
    LOG4CXX_DEBUG(verbose_, "Verifying headers " << headers.toString() << " from URL " << url.toExternalForm());
    const bool valid = verifyHeaders(url, headers, HEADER_VERIFICATION_WAIT_MS);
    LOG4CXX_DEBUG(verbose_, "Headers " << (valid ? "valid" : "not valid"));
    return valid;
}

bool KeystoneVerifier::verifyHeaders(const platform::URL& url, const net::EndToEndHeaders& headers, int64_t waitMs) {
    // The factory is asked on each call because the choice depends on the state at that moment.
    // waitMs matters only to the blocking verifier.
    return factoryFor(classify(url)).getVerifier().verifyHeaders(url, headers, waitMs);
}

// The size stays hidden until a date is known, so code that asks here sees -1 while the file's
// identity is only half known. Code in this class that needs the bare size reads fileSize_.
int64_t KeystoneVerifier::getFileSize() const { return lastModified_.load() != -1 ? fileSize_.load() : -1; }

int64_t KeystoneVerifier::getLastModified() const { return lastModified_.load(); }

int32_t KeystoneVerifier::getState() const {
    platform::Synchronized st(stateLock_);
    return state_.load();
}

std::string KeystoneVerifier::getStateString(int32_t state) {
    // Bit 0 has its name at index 1, as index 0 is the name of the empty state. A state of 5 joins
    // the names at indexes 1 and 3 with "|".
    if (state == 0) return STATE_STRINGS[0];
    std::string s;
    for (int32_t bit = 0; bit < STATE_COUNT - 1; ++bit) {
        if (state & (1 << bit)) {
            if (!s.empty()) s += "|";
            s += STATE_STRINGS[static_cast<size_t>(bit) + 1];
        }
    }
    return s;
}

std::shared_ptr<kelvra::verifier::ContentVerifier> KeystoneVerifier::getContentVerifier() const {
    platform::Synchronized m(getMonitor());
    return contentVerifier_;
}

bool KeystoneVerifier::isVerificationComplete() const {
    platform::Synchronized m(getMonitor());
    return verificationComplete_;
}

void KeystoneVerifier::updateState(int32_t bits) {
    platform::Synchronized st(stateLock_);
    const int32_t old = state_.load();
    // Bits are added and not taken away. From state 1, adding 4 gives 5 and wakes the waiters;
    // adding 4 again changes nothing and returns here.
    if ((old | bits) == old) return;
    state_.store(old | bits);
    LOG4CXX_INFO(log_, "Changed state to " << getStateString(old | bits));
    stateLock_.notifyAll();
}

// ---- content verification ----

util::RangeSet KeystoneVerifier::alignRanges(const util::RangeSet& ranges, int64_t limit) {
    return thexFile_->alignRanges(ranges, START_SEGMENT_SIZE, limit);
}

std::shared_ptr<io::ChainableRaf> KeystoneVerifier::getDigestRaf() { return thexFile_->getThexRaf(); }

void KeystoneVerifier::setGoal(const util::RangeSet& goal) {
    // The goal goes to the verifiers present now. A content verifier installed later gets it in
    // setContentVerifier.
    platform::Synchronized m(getMonitor());
    AbstractContentVerifier::setGoal(goal);
    authVerifier_->setGoal(goal);
    if (contentVerifier_) contentVerifier_->setGoal(goal);
}

bool KeystoneVerifier::isClosed() {
    platform::Synchronized st(stateLock_);
    return closed_;
}

void KeystoneVerifier::startVerification() {
    // Stored headers are learned before the thread starts, so a resumed download can have its size
    // and content verifier at once. Installing one uses the dispatch and the repair file, which
    // must therefore be set before this call.
    if (!headers_.getHeaders().empty()) stateChangingVerifier_->verifyHeaders(authority_, headers_, 0);
    AbstractContentVerifier::startVerification();
}

void KeystoneVerifier::doVerification() {
    {
        platform::Synchronized m(getMonitor());
        auto self = std::static_pointer_cast<KeystoneVerifier>(shared_from_this());
        auto dispatch = getDispatch();
        // The keystone listens before the auth verifier starts, so that it misses none of its
        // events.
        dispatch->addVerificationListener(*authVerifier_, self);
        authListenerAdded_ = true;
        authVerifier_->setDispatch(dispatch);
        authVerifier_->setRepairRaf(getRepairRaf());
        // The auth verifier names itself as the source of its events. The handlers below need that
        // to tell its events from those of the content verifier.
        authVerifier_->setEventSource(authVerifier_);
        authVerifier_->setPrivilegedReaderKey(getPrivilegedReaderKey());
        authVerifier_->startVerification();
    }
    platform::Synchronized st(stateLock_);
    // The work is done in the header and event calls of other threads; this thread just keeps the
    // verification open until close() sets closed_ and notifies. An interruption without a close
    // does not end it.
    while (!closed_) {
        try {
            stateLock_.waitUntil(platform::Deadline::after(std::chrono::milliseconds(HEADER_VERIFICATION_WAIT_MS)));
        } catch (const platform::InterruptedException&) {
            if (!closed_) LOG4CXX_DEBUG(log_, "Unexpected interruption");
        }
    }
}

void KeystoneVerifier::setContentVerifier(std::shared_ptr<kelvra::verifier::ContentVerifier> cv) {
    if (!cv) return;
    platform::Synchronized m(getMonitor());
    // A close may come while a verifier is being created. The newcomer is then closed at once, as
    // nobody else would close it.
    if (closeCalled()) {
        cv->close();
        return;
    }
    auto dispatch = getDispatch();
    if (contentVerifier_) {
        // The listeners go before the old verifier closes, so that events it sends while closing
        // do not reach the keystone as coming from an unknown source.
        LOG4CXX_DEBUG(log_, "Closing content verifier " << describeVerifier(*contentVerifier_));
        if (auto source = std::dynamic_pointer_cast<kelvra::event::VerificationSource>(contentVerifier_))
            dispatch->removeAllListeners(*source);
        contentVerifier_->close();
    }
    // Set before the start, since the handlers recognise a content event by comparing its source
    // with this field.
    contentVerifier_ = cv;
    LOG4CXX_DEBUG(log_, "Starting content verifier " << describeVerifier(*cv));
    cv->setDispatch(dispatch);
    auto source = std::dynamic_pointer_cast<kelvra::event::VerificationSource>(cv);
    if (!source) throw platform::IllegalStateException("Expected content verifier to be a verification source");
    // Until the proof its events name the verifier itself and go to the keystone; tryProof later
    // switches the source.
    cv->setEventSource(source);
    cv->setRepairRaf(getRepairRaf());
    cv->setPrivilegedReaderKey(getPrivilegedReaderKey());
    if (auto goal = getGoal()) cv->setGoal(*goal);
    // Registered last but before the start, so the first verified range already finds the keystone
    // listening.
    dispatch->addVerificationListener(*source, std::static_pointer_cast<KeystoneVerifier>(shared_from_this()));
    cv->startVerification();
}

std::string KeystoneVerifier::describeVerifier(kelvra::verifier::ContentVerifier& cv) {
    if (auto a = dynamic_cast<kelvra::verifier::AbstractContentVerifier*>(&cv)) return a->toString();
    return "content verifier";
}

// ---- verdicts ----

const void* KeystoneVerifier::contentIdentity() const {
    // The cast yields the address of the complete object. FullFileHashVerifier, for one, has two
    // base classes, and pointers to them may differ for the same object, so comparing those would
    // fail.
    return contentVerifier_ ? dynamic_cast<const void*>(contentVerifier_.get()) : nullptr;
}

bool KeystoneVerifier::isFrom(const kelvra::event::VerificationEvent& e, const void* verifier) const {
    // A null verifier matches no event, not even one without a source.
    return verifier && kelvra::event::EventSource::identityOf(e.getSource().get()) == verifier;
}

// Fires an event in the keystone's own name. An error takes precedence over a range, and a name
// not listed below fires nothing.
void KeystoneVerifier::fireOwn(const char* name, const std::optional<util::Range>& range, std::exception_ptr error) {
    auto dispatch = getDispatch();
    auto source = getEventSource();
    std::shared_ptr<kelvra::event::VerificationEvent> e;
    if (error) {
        e = std::make_shared<kelvra::event::VerificationEvent>(source, std::move(error));
    } else if (range) {
        e = std::make_shared<kelvra::event::VerificationEvent>(source, *range);
    } else {
        e = std::make_shared<kelvra::event::VerificationEvent>(source);
    }
    const std::string n = name;
    if (n == "verificationCompleted") {
        dispatch->fireVerificationCompleted(e);
    } else if (n == "verificationFailed") {
        dispatch->fireVerificationFailed(e);
    } else if (n == "verificationCanceled") {
        dispatch->fireVerificationCanceled(e);
    } else if (n == "verificationStalled") {
        dispatch->fireVerificationStalled(e);
    } else if (n == "bytesCorrupted") {
        dispatch->fireBytesCorrupted(e);
    }
}

void KeystoneVerifier::bytesVerified(const kelvra::event::VerificationEvent& e) {
    // Both locks are needed: the verdict on the state and the two range sets must not change while
    // an event is sorted, and tryProof and updateState rely on this order.
    platform::Synchronized st(stateLock_);
    platform::Synchronized m(getMonitor());
    if (verificationComplete_) return;
    const void* auth = dynamic_cast<const void*>(authVerifier_.get());
    const bool fromContent = isFrom(e, contentIdentity());
    const bool fromAuth = isFrom(e, auth);
    const int32_t state = state_.load();
    const auto& range = e.getRange();
    // After the proof the content verifier speaks for the file. Late auth events are dropped
    // without complaint, since some may still have been under way when the auth verifier was
    // closed.
    if (state & FIRST_BYTES_VERIFIED) {
        if (fromContent) {
            AbstractContentVerifier::bytesVerified(range);
        } else if (!fromAuth) {
            throw platform::IllegalStateException("Detected unexpected verification event source: " +
                                                  (e.getSource() ? e.getSource()->toString() : std::string("null")));
        }
        return;
    }
    // The mirror case: the content verifier was found wrong, so its late events are dropped and
    // those of the auth verifier are passed on.
    if (state & FIRST_BYTES_CORRUPT) {
        if (fromAuth) {
            AbstractContentVerifier::bytesVerified(range);
        } else if (!fromContent) {
            throw platform::IllegalStateException("Detected unexpected verification event source: " +
                                                  (e.getSource() ? e.getSource()->toString() : std::string("null")));
        }
        return;
    }
    if (!fromAuth && !fromContent) {
        if (closed_) return;
        throw platform::IllegalStateException("Detected unexpected verification event source: " +
                                              (e.getSource() ? e.getSource()->toString() : std::string("null")));
    }
    if (closed_) return;
    if (fromContent) {
        LOG4CXX_DEBUG(log_, "Processing content-verified range " << (range ? range->toString() : "none"));
        if (range) {
            // Held back, not reported: until the proof nothing shows that this verifier's hashes
            // belong to the authority's file.
            contentVerifiedRanges_.add(*range);
            contentVerifierRateCalc_.update(sizeOf(*range), nowMs());
        }
    } else {
        LOG4CXX_DEBUG(log_, "Processing auth-verified range " << (range ? range->toString() : "none"));
        // Bytes from the authority count at once. They are also recorded so that tryProof can
        // compare them and does not report them a second time.
        AbstractContentVerifier::bytesVerified(range);
        if (range) {
            authVerifiedRanges_.add(*range);
            authVerifierRateCalc_.update(sizeOf(*range), nowMs());
        }
    }
    // The proof is tried first; if it succeeds the auth verifier has been closed, and no cap is
    // needed for it.
    tryProof();
    capAuthVerifier();
}

void KeystoneVerifier::tryProof() {
    if (contentVerifiedRanges_.isEmpty() || authVerifiedRanges_.isEmpty()) return;
    const util::Range c = *contentVerifiedRanges_.begin();
    const util::Range a = *authVerifiedRanges_.begin();
    // The first content range must contain the whole first auth range. Content 0-1023 covers auth
    // 0-499 and proves the match; with auth at 0-1999 the proof waits until the content verifier
    // has caught up.
    if (!(c.getMin() <= a.getMin() && a.getMax() <= c.getMax())) return;
    util::RangeSet newly = contentVerifiedRanges_.clone();
    // The auth ranges were reported when they came, so only the rest is due. With content 0-1023
    // and auth 0-499 that is 500-1023, and p is 500, logged as 25.00% of a 2000-byte file.
    newly.remove(authVerifiedRanges_);
    const int64_t p = newly.isEmpty() ? 0 : (*newly.begin()).getMin();
    const int64_t size = fileSize_.load();
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.2f%%", size > 0 ? 100.0 * static_cast<double>(p) / size : 0.0);
    LOG4CXX_INFO(log_, "Connecting content verifier to client at " << p << " (" << percent << ")");
    // Closed before the held ranges are reported, so that from here on the content verifier alone
    // answers for the file.
    authVerifier_->close();
    for (const util::Range& r : newly) AbstractContentVerifier::bytesVerified(r);
    // From now on the content verifier's events carry the keystone's source, as if the keystone
    // had verified the bytes itself.
    contentVerifier_->setEventSource(getEventSource());
    // Set after the hand-over is done, because it wakes the header checks that wait for a verdict
    // and they go on by the new state.
    updateState(FIRST_BYTES_VERIFIED);
    getDispatch()->fireVerificationMetadataMatchesAuthority(std::make_shared<kelvra::event::MetadataDiscoveryEvent>(
        std::static_pointer_cast<KeystoneVerifier>(shared_from_this()), -1));
}

void KeystoneVerifier::capAuthVerifier() {
    if (authVerifier_->isClosed()) return;
    const int64_t now = nowMs();
    const double a = authVerifierRateCalc_.getRate(now);
    const double c = contentVerifierRateCalc_.getRate(now);
    // Acts only when both rates are known and the auth verifier is the faster one. If it stayed
    // ahead, its first range would keep outgrowing the content range and the proof in tryProof
    // could not succeed.
    if (!(a > 0 && c > 0 && a > c)) return;
    const double target = c * AUTH_THROTTLE_FACTOR;
    auto throttle = authVerifier_->getThrottle();
    if (!throttle || a < throttle->getMaxRate())
        LOG4CXX_DEBUG(log_, "Throttling current auth rate " << a << " down to " << target);
    if (!throttle) {
        authVerifier_->setThrottle(std::make_shared<throttle::BasicThrottle>(target));
    } else if (throttle->getMaxRate() > target) {
        // The cap is only lowered. If the content rate rises later, the target rises with it but
        // the lower cap stays until uncapAuthVerifier removes it.
        throttle->setMaxRate(target);
    }
}

void KeystoneVerifier::uncapAuthVerifier() {
    // Needed once the content verifier is given up: the auth verifier then has nobody to wait for.
    if (authVerifier_->getThrottle()) {
        LOG4CXX_DEBUG(log_, "Removing throttle on auth verification");
        authVerifier_->setThrottle(nullptr);
    }
}

void KeystoneVerifier::bytesCorrupted(const kelvra::event::VerificationEvent& e) {
    platform::Synchronized st(stateLock_);
    platform::Synchronized m(getMonitor());
    if (verificationComplete_) return;
    const void* auth = dynamic_cast<const void*>(authVerifier_.get());
    // The auth verifier has no hash to fail against here, so such an event means that the wiring
    // is broken.
    if (isFrom(e, auth)) throw platform::IllegalStateException("Unexpected bytesCorrupted event from the auth verifier");
    const int32_t state = state_.load();
    // While undecided, an event that arrives after the close is ignored. This comes before the
    // source test because close() clears contentVerifier_, and a late event would then match
    // nothing.
    if (!(state & (FIRST_BYTES_VERIFIED | FIRST_BYTES_CORRUPT)) && closed_) return;
    if (!isFrom(e, contentIdentity()))
        throw platform::IllegalStateException("Detected unexpected verification event source: " +
                                              (e.getSource() ? e.getSource()->toString() : std::string("null")));
    if (state & FIRST_BYTES_VERIFIED) {
        // After the proof corruption is a finding about the bytes, so it is passed on for the
        // range given.
        if (e.getRange()) fireOwn("bytesCorrupted", e.getRange(), nullptr);
        return;
    }
    if (state & FIRST_BYTES_CORRUPT) return;
    // Before the proof a mismatch counts against the content verifier, not the bytes. It is closed
    // and the auth verifier takes over under the keystone's source at full speed. The ranges held
    // in contentVerifiedRanges_ are not reported any more, since bytesVerified no longer reaches
    // tryProof in this state.
    contentVerifier_->close();
    authVerifier_->setEventSource(getEventSource());
    uncapAuthVerifier();
    updateState(FIRST_BYTES_CORRUPT);
}

void KeystoneVerifier::verificationCompleted(const kelvra::event::VerificationEvent&) {
    platform::Synchronized m(getMonitor());
    if (verificationComplete_) return;
    // Accepted from either verifier, whichever ends first. The monitor is held across the event
    // and the flag, so a second completion finds the flag set and is not announced.
    fireOwn("verificationCompleted", std::nullopt, nullptr);
    verificationComplete_ = true;
}

void KeystoneVerifier::verificationFailed(const kelvra::event::VerificationEvent& e) {
    platform::Synchronized m(getMonitor());
    if (verificationComplete_) return;
    const void* auth = dynamic_cast<const void*>(authVerifier_.get());
    // An event without an exception still needs a cause, so that fireOwn builds a failure event
    // from it.
    std::exception_ptr error = e.getException()
                                   ? e.getException()
                                   : std::make_exception_ptr(platform::IOException("Verification failed"));
    // A failure of the auth verifier ends the verification, as nothing stands behind it.
    if (isFrom(e, auth)) {
        fireOwn("verificationFailed", std::nullopt, error);
        return;
    }
    // A content failure is passed on only after the proof. Before it the auth verifier is still
    // running and can finish the file, so the failure is just logged.
    if (state_.load() & FIRST_BYTES_VERIFIED) {
        if (!isFrom(e, contentIdentity()))
            throw platform::IllegalStateException("Detected unexpected verification event source: " +
                                                  (e.getSource() ? e.getSource()->toString() : std::string("null")));
        fireOwn("verificationFailed", std::nullopt, error);
        return;
    }
    LOG4CXX_INFO(log_, "Content verification failed before its data was proven; the authority's bytes go on: "
                           << platform::whatOf(e.getException()));
}

void KeystoneVerifier::verificationCanceled(const kelvra::event::VerificationEvent&) {
    platform::Synchronized m(getMonitor());
    // Passed on from either verifier, and also after completion, unlike the events above.
    fireOwn("verificationCanceled", std::nullopt, nullptr);
}

void KeystoneVerifier::verificationStalled(const kelvra::event::VerificationEvent&) {
    platform::Synchronized m(getMonitor());
    fireOwn("verificationStalled", std::nullopt, nullptr);
}

// ---- download events ----

void KeystoneVerifier::bytesReceived(const kelvra::event::DownloadEvent& e) {
    // Only the auth verifier is fed with download events. Once the proof or close() has closed it
    // they are ignored here.
    if (!authVerifier_->isClosed()) authVerifier_->bytesReceived(e);
}

void KeystoneVerifier::downloadFailed(const kelvra::event::DownloadEvent& e) {
    if (!authVerifier_->isClosed()) authVerifier_->downloadFailed(e);
}

void KeystoneVerifier::downloadCanceled(const kelvra::event::DownloadEvent& e) {
    if (!authVerifier_->isClosed()) authVerifier_->downloadCanceled(e);
}

void KeystoneVerifier::fileSizeDiscovered(const kelvra::event::MetadataDiscoveryEvent& e) {
    fileSizeDiscovered(e.getFileSize());
}

void KeystoneVerifier::fileSizeDiscovered(int64_t size) {
    platform::Synchronized st(stateLock_);
    {
        platform::Synchronized m(getMonitor());
        // An unknown size leaves the one learned so far in place. Any other value replaces it,
        // whereas a response's headers do not overwrite a known size.
        if (size == -1) return;
        LOG4CXX_DEBUG(log_, "Setting file size to " << size);
        fileSize_.store(size);
    }
    try {
        thexFile_->setFileSize(size);
    } catch (const std::exception& e) {
        LOG4CXX_WARN(log_, "Could not size the calculated tree: " << platform::describe(e));
    }
    // Last, so that the sources woken by it find the size stored and the tree already sized.
    updateState(FILE_SIZE_KNOWN);
}

// ---- close ----

void KeystoneVerifier::close() {
    // Taken before the monitor, as in the verdict handlers; the opposite order could deadlock with
    // them.
    platform::Synchronized st(stateLock_);
    if (closed_) return;
    LOG4CXX_DEBUG(log_, "Closing keystone verifier");
    {
        platform::Synchronized m(getMonitor());
        // A keystone closed before it started never registered with the
        // auth verifier, and may have no dispatch: the rest still closes.
        std::shared_ptr<kelvra::KelvraDispatch> dispatch;
        try {
            dispatch = getDispatch();
        } catch (const platform::IllegalStateException&) {
        }
        // The flag says whether doVerification got as far as registering; without it there is
        // nothing to remove.
        if (dispatch && authListenerAdded_) {
            try {
                dispatch->removeVerificationListener(*authVerifier_,
                                                     std::static_pointer_cast<KeystoneVerifier>(shared_from_this()));
            } catch (const platform::IllegalArgumentException& e) {
                LOG4CXX_DEBUG(log_, e.what());
            }
            authListenerAdded_ = false;
        }
        // Closed after the listener is gone, so that events from its closing do not come back into
        // this keystone.
        authVerifier_->close();
        if (contentVerifier_) {
            if (dispatch) {
                if (auto source = std::dynamic_pointer_cast<kelvra::event::VerificationSource>(contentVerifier_))
                    dispatch->removeAllListeners(*source);
            }
            contentVerifier_->close();
            // With the pointer cleared, contentIdentity gives null and a late content event is no
            // longer recognised.
            contentVerifier_.reset();
        }
        // The tree file closes after both verifiers, since a tree verifier was created with it and
        // may use it until closed.
        thexFile_->close();
        closed_ = true;
        AbstractContentVerifier::close();
    }
    // Wakes the verifier thread, which then leaves its loop, and blocked header checks, which then
    // answer false.
    stateLock_.notifyAll();
}

}  // namespace kelvrautil
