/*
 * Turns the communicator's events into address learning, query answers and new download sources.
 * Two listeners get the same events and pass them to one discovery object; the text of a message,
 * not the listener, decides whether it belongs to the start-up exchange or to content. Learned
 * addresses go into the address book, which handleQuery reads to build its reply URLs. A reply
 * runs from handleReply, which checks its form and sender, to addSource, which finds the live
 * entry through the metadata and file stores, and ends in the adder. Start must run on an object
 * owned by a shared_ptr, since the listeners keep weak pointers to it.
 */
#include "tandrix/TandrixDiscovery.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/DurovoVezizUrlCustomizer.h"
#include "durovoveziz/DurovoVezizUtil.h"
#include "durovoveziz/KelvraClientDownloadDelegate.h"
#include "durovoveziz/KelvraFileEntry.h"
#include "durovoveziz/SourceFactory.h"
#include "durovoveziz/StoreLock.h"
#include "durovoveziz/strategy/DownloadStrategy.h"
#include "durovoveziz/strategy/StrategySelector.h"
#include "icp/ICPQuery.h"
#include "icp/ICPReply.h"
#include "kelvra/KelvraClient.h"
#include "micp/MicpAdapter.h"
#include "micp/MicpCommunicator.h"
#include "micp/MicpEvent.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "store/FileStore.h"
#include "util/NetUtil.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tandrix {

namespace {

// The loader's own lines: discovery is the loader's business.
log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.tandrix.TandrixLoader");
    return l;
}

// The size test comes first because std::equal takes only the start of b and would otherwise read
// past its end. The casts keep a negative char out of tolower, where it is undefined.
bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// For IPv6, is_loopback knows only ::1, so an IPv4 loopback address in IPv4-mapped form has to be
// unwrapped before it is recognised.
bool isLoopback(const boost::asio::ip::address& a) {
    if (a.is_loopback()) return true;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return a.to_v6().to_v4().is_loopback();
    return false;
}

// A literal dotted IPv4 address and nothing else.
std::optional<boost::asio::ip::address_v4> literalIpv4(const std::string& text) {
    // Four groups of three digits and three dots make 15 characters, the longest text that can be
    // valid.
    if (text.empty() || text.size() > 15) return std::nullopt;
    for (char c : text)
        if (c != '.' && !std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    boost::system::error_code ec;
    // The error-code form reports bad text, such as a group above 255 or too few groups, without
    // throwing.
    const auto a = boost::asio::ip::make_address_v4(text, ec);
    if (ec) return std::nullopt;
    return a;
}

// The port of "<digits>/": 1-65535.
std::optional<int32_t> readPort(std::string_view digits) {
    // Five digits reach 99999 at most, so the number fits in an int32_t and the range test below
    // decides. "65535" passes and "65536" fails; "80a" fails because parsing stops before the end,
    // and "-1" parses but is below 1.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int32_t port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) return std::nullopt;
    return port;
}

}  // namespace

// ---- listeners ----

class TandrixDiscovery::SelfAddressListener : public micp::MicpAdapter {
public:
    explicit SelfAddressListener(std::weak_ptr<TandrixDiscovery> owner) : owner_(std::move(owner)) {}
    void multicastQueryReceived(const micp::MicpEvent& e) override;
    void unicastReplyReceived(const micp::MicpEvent& e) override;

private:
    // Weak, because discovery holds the context and start puts the communicator into that context.
    // A strong pointer from a listener back to discovery could close a ring that keeps them all
    // alive.
    std::weak_ptr<TandrixDiscovery> owner_;
};

class TandrixDiscovery::DiscoveryAnswerListener : public micp::MicpAdapter {
public:
    explicit DiscoveryAnswerListener(std::weak_ptr<TandrixDiscovery> owner) : owner_(std::move(owner)) {}
    void multicastQueryReceived(const micp::MicpEvent& e) override;
    void unicastReplyReceived(const micp::MicpEvent& e) override;

private:
    std::weak_ptr<TandrixDiscovery> owner_;
};

void TandrixDiscovery::SelfAddressListener::multicastQueryReceived(const micp::MicpEvent& e) {
    // The locked pointer keeps discovery alive for the whole call; once discovery is gone, the
    // event is dropped silently.
    if (auto owner = owner_.lock()) owner->answerSelfQuery(e);
}

void TandrixDiscovery::SelfAddressListener::unicastReplyReceived(const micp::MicpEvent& e) {
    if (auto owner = owner_.lock()) owner->learnSelfAddress(e);
}

void TandrixDiscovery::DiscoveryAnswerListener::multicastQueryReceived(const micp::MicpEvent& e) {
    if (auto owner = owner_.lock()) owner->handleQuery(e);
}

void TandrixDiscovery::DiscoveryAnswerListener::unicastReplyReceived(const micp::MicpEvent& e) {
    if (auto owner = owner_.lock()) owner->handleReply(e);
}

bool TandrixDiscovery::isEnabled() {
    // Values other than "true", such as "yes" or "1", turn discovery off.
    return equalsIgnoreCase(platform::SystemProperties::getProperty(ENABLE_PROPERTY, "true"), "true");
}

size_t TandrixDiscovery::getMaxAddressesSetting() {
    const int32_t n = platform::SystemProperties::getInteger(MAX_ADDRESSES_PROPERTY, DEFAULT_MAX_ADDRESSES);
    // The lower bound is applied while the number is still signed. A setting of -5 becomes 1;
    // converted to size_t first, it would turn into a huge limit.
    return static_cast<size_t>(std::max<int32_t>(1, n));
}

TandrixDiscovery::TandrixDiscovery(std::shared_ptr<durovoveziz::DurovoVezizContext> context, int32_t peerPort,
                                   AddressBook addresses, size_t maxAddresses, SourceAdder adder)
    : context_(std::move(context)),
      peerPort_(peerPort),
      addresses_(std::move(addresses)),
      maxAddresses_(maxAddresses),
      adder_(adder ? std::move(adder) : SourceAdder(&TandrixDiscovery::addToClient)) {
    // The checks read the members, since the parameters have already been moved from. A missing
    // adder is no error: the initialiser puts addToClient in its place.
    if (!context_) throw platform::NullPointerException("context");
    if (!addresses_.get || !addresses_.add) throw platform::NullPointerException("addresses");
}

// A null communicator means there is nothing to start and gives null back, the same result as a
// failed start.
std::shared_ptr<micp::MicpCommunicator> TandrixDiscovery::start(const std::shared_ptr<micp::MicpCommunicator>& mc) {
    if (!mc) return nullptr;
    try {
        // Registered before go and before the query is sent, so that no early answer with an own
        // address goes unheard.
        mc->addMicpListener(std::make_shared<SelfAddressListener>(weak_from_this()));
        mc->go();
        // The query names the unicast port as its reply port, which brings the answers back to
        // this communicator as unicast replies.
        mc->sendMicpMessage(
            icp::ICPQuery(micp::MicpCommunicator::SELF_QUERY_ID, std::string(SELF_ADDRESS_TEXT), mc->getUnicastPort()));
        mc->addMicpListener(std::make_shared<DiscoveryAnswerListener>(weak_from_this()));
        // Published last, so that an I/O failure in an earlier step leaves no closed communicator
        // in the context's attributes.
        context_->setAttribute(micp::MicpCommunicator::ATTRIBUTE_KEY, mc);
        return mc;
    } catch (const platform::IOException& e) {
        LOG4CXX_WARN(logger(), "error initializing MICP system " << platform::describe(e));
        // A second failure while closing is swallowed: the first one is already logged and the
        // caller still gets null.
        try {
            mc->close();
        } catch (const std::exception&) {
        }
        return nullptr;
    }
}

// ---- own addresses ----

void TandrixDiscovery::answerSelfQuery(const micp::MicpEvent& e) {
    // The cast yields null for a message of another type and for an absent message, so one test
    // covers both. The text must equal the prefix exactly; content queries, which carry more or
    // other text, are left to the answer listener.
    const auto* query = dynamic_cast<const icp::ICPQuery*>(e.getMessage().get());
    if (!query || query->getURL() != std::optional<std::string>(SELF_ADDRESS_TEXT)) return;
    const auto& sender = query->getSenderAddress();
    if (!sender) return;
    try {
        // The address as the datagram showed it, IPv4 written plainly.
        Address seen = *sender;
        // Left in mapped form the address would be written with a "::ffff:" prefix, and
        // learnSelfAddress on the other side takes nothing but digits and dots.
        if (seen.is_v6() && seen.to_v6().is_v4_mapped()) seen = seen.to_v6().to_v4();
        icp::ICPReply reply(query->getIdentifier(), std::string(SELF_ADDRESS_TEXT) + seen.to_string());
        // The reply goes to the sender address exactly as received; the unwrapped form is used for
        // the text alone. The query's identifier is sent back with it.
        e.getMicpSource()->sendIcpMessage(reply, *sender, query->getReplyPort());
    } catch (const platform::IOException& x) {
        LOG4CXX_WARN(logger(), "error decoding ICP message " << platform::describe(x));
    }
}

void TandrixDiscovery::learnSelfAddress(const micp::MicpEvent& e) {
    const auto& url = e.getMessage()->getURL();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. Content replies fail it and are handled by the other listener.
    if (!url || url->rfind(SELF_ADDRESS_TEXT, 0) != 0) return;
    const std::string text = url->substr(std::char_traits<char>::length(SELF_ADDRESS_TEXT));
    LOG4CXX_DEBUG(logger(), "learnedAnotherSelfIp(" << text << ")");
    // An IPv6 answer is refused here too, so this path adds only IPv4 addresses to the book.
    const auto v4 = literalIpv4(text);
    if (!v4) {
        LOG4CXX_WARN(logger(), "someone told us an inavlid IP address: " << text);
        return;
    }
    const Address address(*v4);
    // A loopback address means something only on the machine itself, so it would be useless in a
    // reply URL.
    if (isLoopback(address)) {
        LOG4CXX_DEBUG(logger(), "discarding loopback ip address: " << address.to_string());
        return;
    }
    const auto known = addresses_.get();
    // Duplicates leave before the limit is tested, so repeated answers with a known address cause
    // no warning when the book is full. With a limit of 16, a seventeenth different address is
    // logged and dropped.
    if (std::find(known.begin(), known.end(), address) != known.end()) return;
    if (known.size() >= maxAddresses_) {
        LOG4CXX_WARN(logger(), "ignoring self address " << address.to_string() << ": already " << known.size()
                                                        << " addresses known");
        return;
    }
    addresses_.add(address);
}

// ---- content queries ----

std::string TandrixDiscovery::peerResourceUrl(const Address& address, const std::string& text) const {
    // The text is appended as it stands, without escaping, because handleReply on the other side
    // cuts the same text out again. An IPv6 address would need brackets here, so callers pass IPv4
    // only.
    return "http://" + address.to_string() + ":" + std::to_string(peerPort_) + PEER_PATH + text;
}

void TandrixDiscovery::handleQuery(const micp::MicpEvent& e) {
    const auto* query = dynamic_cast<const icp::ICPQuery*>(e.getMessage().get());
    if (!query || !query->getURL() || !query->getSenderAddress()) return;
    const std::string& text = *query->getURL();
    // Without a metadata store nothing can be looked up, so the query stays unanswered.
    auto store = context_->getMetadataStore();
    if (!store) return;
    try {
        // Content that is not held gets no reply at all, not a negative one.
        if (!store->peek(text)) return;
    } catch (const platform::IOException& x) {
        LOG4CXX_WARN(logger(), "Error peeking into MDS for MICP query: " << x.getMessage() << " "
                                                                         << platform::describe(x));
        return;
    }
    // The receiver accepts only a URL whose host equals the address the datagram came from. This
    // engine does not know which of its addresses that will be, so it offers one URL for each and
    // the others are discarded there.
    for (const auto& address : addresses_.get()) {
        if (isLoopback(address)) {
            if (logger()->isDebugEnabled()) LOG4CXX_WARN(logger(), "MICP response to Loopback!: " << address.to_string());
            continue;
        }
        // handleReply accepts only IPv4 senders, so a reply naming an IPv6 address would be
        // wasted.
        if (address.is_v6()) continue;
        // Inside the loop, so that a failed send for one address does not keep the remaining ones
        // from being offered.
        try {
            icp::ICPReply reply(query->getIdentifier(), peerResourceUrl(address, text));
            e.getMicpSource()->sendIcpMessage(reply, *query->getSenderAddress(), query->getReplyPort());
        } catch (const std::exception& x) {
            LOG4CXX_WARN(logger(), "problem handling MICP query " << platform::describe(x));
        }
    }
}

// ---- replies ----

std::shared_ptr<net::UrlCustomizer> TandrixDiscovery::defaultUrlCustomizer() {
    // Null at any step of the chain from selector to strategy to factory means that no customizer
    // is available; callers then use the URL unchanged.
    std::shared_ptr<durovoveziz::strategy::StrategySelector> selector;
    try {
        selector = context_->getStrategySelector();
    } catch (const platform::IllegalStateException&) {
        // No strategies: plain URLs.
        return nullptr;
    }
    if (!selector) return nullptr;
    auto strategy = selector->selectDefault();
    if (!strategy) return nullptr;
    auto factory = strategy->getSourceFactory();
    if (!factory) return nullptr;
    return factory->getUrlCustomizer();
}

void TandrixDiscovery::handleReply(const micp::MicpEvent& e) {
    const auto& message = e.getMessage();
    const std::string u = message->getURL().value_or("");
    const size_t marker = u.find("/http://");
    if (marker == std::string::npos) {
        LOG4CXX_DEBUG(logger(), "Discarding non-MICP response: " << u);
        return;
    }
    try {
        // Only the peer server of the machine that sent the reply:
        // "http://" + sender + ":" + port + "/uri-res/I2R/" + the http URL.
        const auto& sender = message->getSenderAddress();
        // A default-constructed address counts as IPv4, so the sender has to be tested separately
        // below. A missing or IPv6 sender leaves head empty, which rejects the reply.
        Address from;
        if (sender) from = sender->is_v6() && sender->to_v6().is_v4_mapped() ? Address(sender->to_v6().to_v4()) : *sender;
        const std::string head = sender && from.is_v4() ? "http://" + from.to_string() + ":" : std::string();
        // The first slash after the head ends the port digits. For a head of 20 characters and a
        // four-digit port, path is 24.
        const size_t path = head.empty() ? std::string::npos : u.find('/', head.size());
        // The order matters: the substring for the port is taken only once the head has matched
        // and a slash was found. PEER_PATH has 13 characters, so with path at 24 the marker must
        // be at 36, its final slash, and the embedded URL starts at 37; extra path segments in
        // between are refused. Any valid port passes, not just peerPort_.
        const bool named = !head.empty() && u.compare(0, head.size(), head) == 0 && path != std::string::npos &&
                           readPort(std::string_view(u).substr(head.size(), path - head.size())) &&
                           u.compare(path, std::char_traits<char>::length(PEER_PATH), PEER_PATH) == 0 &&
                           path + std::char_traits<char>::length(PEER_PATH) == marker + 1;
        if (!named) {
            LOG4CXX_WARN(logger(), "Discarding MICP reply that does not name its sender's peer server: " << u);
            return;
        }
        // This is the text under which the content is stored, the same key handleQuery looks up on
        // the answering side.
        const std::string text = u.substr(marker + 1);
        auto customizer = defaultUrlCustomizer();
        platform::URL url = customizer ? customizer->createUrl(u, nullptr) : platform::URL(u);
        // A reply from this machine would make the engine a source for its own download.
        if (util::NetUtil::isLocal(from)) {
            LOG4CXX_DEBUG(logger(), "Ignoring local MICP reply: " << u);
            return;
        }
        LOG4CXX_DEBUG(logger(), "addSource from MICP reply: " << u);
        addSource(text, std::move(url));
    } catch (const std::exception& x) {
        LOG4CXX_WARN(logger(), "error in MICP reply " << platform::describe(x));
    }
}

// Works from the queried text to stored headers, from their URNs to a file entry, and from there
// to a running download. The URNs are tried in order until one takes the source. The URL is taken
// by value because a customizer may replace it.
void TandrixDiscovery::addSource(const std::string& text, platform::URL source) {
    if (logger()->isDebugEnabled()) LOG4CXX_DEBUG(logger(), "addSource(" << text << ", " << source.toExternalForm());
    auto metadataStore = context_->getMetadataStore();
    auto fileStore = context_->getFileStore();
    if (!metadataStore || !fileStore) return;
    std::shared_ptr<const net::EndToEndHeaders> headers;
    try {
        headers = metadataStore->peek(text);
    } catch (const platform::IOException&) {
        LOG4CXX_WARN(logger(), "Error querying metadata store for MICP addSource: " << text);
        return;
    }
    // The file store is searched by URN, and the URNs come from the stored headers, so without
    // them there is no way to the download.
    if (!headers) {
        LOG4CXX_WARN(logger(), "addSource on a URL for which we have no headers: " << text);
        return;
    }
    // The header can have several values. If it is absent the list stays empty, and the method
    // ends with the warning at the bottom.
    std::vector<std::string> urns;
    if (auto values = headers->headers("X-Content-URN"))
        while (values->hasNext()) urns.push_back(values->next());
    for (const auto& urn : urns) {
        try {
            std::shared_ptr<store::FileEntry> live;
            {
                // Lookup, drilling and the type test run under one lock. A continue inside this
                // block releases it before the next URN is tried.
                durovoveziz::StoreLock sync(static_cast<store::ObjectStore<store::FileEntry>*>(fileStore.get()));
                auto entry = fileStore->getFileEntry(urn);
                if (!entry) {
                    LOG4CXX_WARN(logger(), "no file entry found for " << urn);
                    continue;
                }
                auto target = durovoveziz::DurovoVezizUtil::drillToTargetFileEntry(entry);
                // Other kinds of entry have no download client to take a source, so the next URN
                // is tried.
                if (!std::dynamic_pointer_cast<durovoveziz::KelvraFileEntry>(target)) continue;
                live = target;
            }
            // The store is let go: adding waits for the download engine.
            if (auto customizer = defaultUrlCustomizer()) source = customizer->customizeUrl(source, nullptr);
            // An IOException from here, such as the one addToClient throws, moves on to the next
            // URN; other exceptions end the search and are logged by handleReply.
            adder_(live, source);
            LOG4CXX_DEBUG(logger(), "added new source to: " << live->toString());
            return;
        } catch (const platform::IOException& x) {
            LOG4CXX_WARN(logger(), "Caught Exception on addSource: urn=" << urn << ", headers=" << headers->toString()
                                                                         << " " << platform::describe(x));
        }
    }
    LOG4CXX_WARN(logger(), "exiting addSource() with no sources added");
}

// Each link from the entry to its client may be absent. A break anywhere in the chain is reported
// as an IOException, so that addSource can try another URN.
void TandrixDiscovery::addToClient(const std::shared_ptr<store::FileEntry>& live, const platform::URL& url) {
    auto entry = std::dynamic_pointer_cast<durovoveziz::KelvraFileEntry>(live);
    auto delegate = entry ? std::dynamic_pointer_cast<durovoveziz::KelvraClientDownloadDelegate>(entry->getDownloader())
                          : nullptr;
    if (!delegate || !delegate->getKelvraClient())
        throw platform::IOException("download takes no further sources: " + live->toString());
    delegate->getKelvraClient()->addSource(url);
}

}  // namespace tandrix
