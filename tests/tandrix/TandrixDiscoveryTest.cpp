/*
 * Feeds ICP messages to TandrixDiscovery and checks three exchanges: engines tell each other their
 * addresses, a query for a held URL is answered with a peer URL, and such a reply adds a source to
 * a live download. Fixture supplies the stores, in which a URL leads to URNs and a URN to a file
 * entry, along with an address list, a source that records what is sent and a callback that
 * records added sources. Outcomes that leave no other trace are read from the log. The last two
 * tests use real communicators over loopback multicast.
 */
#include "tandrix/TandrixDiscovery.h"

#include "durovoveziz/DownloadDelegate.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/KelvraFileEntry.h"
#include "durovoveziz/MetadataStore.h"
#include "icp/ICPQuery.h"
#include "icp/ICPReply.h"
#include "micp/MicpCommunicator.h"
#include "micp/MicpEvent.h"
#include "micp/MicpSource.h"
#include "net/EndToEndHeaders.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "store/MemoryFileStore.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/LoopbackMulticast.h"
#include "support/TempDir.h"
#include "util/ReflectiveEventDispatch.h"

#include <gtest/gtest.h>
#include <log4cxx/level.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <set>
#include <unistd.h>
#include <vector>

using tandrix::TandrixDiscovery;
using Address = boost::asio::ip::address;

namespace {

// LoaderLog listens on this name, so it has to match the one the discovery code logs under;
// otherwise the captures stay empty.
constexpr const char* LOGGER = "com.ravazivadazizod.tandrix.TandrixLoader";
constexpr const char* URL = "http://origin.example/big.iso";

Address ip(const char* text) { return boost::asio::ip::make_address(text); }

// The communicator as the listeners see it: records what is sent.
class RecordingSource : public micp::MicpSource {
public:
    // The defaulted comparison lets tests compare whole vectors, so a missing, extra or misplaced
    // message fails too.
    struct Sent {
        int32_t id;
        std::string url;
        std::string to;
        int32_t port;
        bool operator==(const Sent&) const = default;
    };
    void addMicpListener(const std::shared_ptr<micp::MicpListener>&) override {}
    void removeMicpListener(const std::shared_ptr<micp::MicpListener>&) override {}
    int32_t getUnicastPort() const override { return 3130; }
    void sendIcpMessage(const icp::ICPMessage& m, const icp::ICPMessage::Address& a, int32_t port) override {
        // Thrown before recording, so a failed send leaves nothing in sent.
        if (failing) throw platform::IOException("network unreachable");
        // A message without a URL is recorded with an empty one, which the comparison then shows.
        sent.push_back({m.getIdentifier(), m.getURL().value_or(""), a.to_string(), port});
    }
    void sendMicpMessage(const icp::ICPMessage&) override {}
    std::string toString() const override { return "RecordingSource"; }

    bool failing = false;
    std::vector<Sent> sent;
};

// A message as a receiver hands it on: decoded from its bytes, with the
// sender's address.
std::shared_ptr<const icp::ICPMessage> received(const icp::ICPMessage& m, const char* from, int32_t port = 3130) {
    // The buffer gets its size from the message before encoding, since toByteArray() fills what it
    // is given.
    std::vector<uint8_t> bytes(static_cast<size_t>(m.getByteArrayLength()));
    m.toByteArray(bytes);
    // The sender is the from argument and not something read out of the bytes, so a test can let
    // any machine send any message.
    return icp::ICPMessage::parse(bytes, ip(from), port);
}

// A live download that only is one.
class StubDelegate : public durovoveziz::DownloadDelegate {
public:
    std::shared_ptr<net::HttpHeaders> waitForHeaders() override { return nullptr; }
    void setRequest(const std::shared_ptr<const net::HttpHeaders>&) override {}
    void schedule(const util::RangeSet&) override {}
    void schedule(const util::Range&) override {}
    void removeDownloadListener(const std::shared_ptr<kelvra::event::DownloadListener>&) override {}
    void removeAccessListener(const std::shared_ptr<io::AccessListener>&) override {}
    std::shared_ptr<platform::InputStream> openStream() override { return nullptr; }
    void initializeAvailableBytes(const util::RangeSet&) override {}
    bool hasOpenStreams() override { return false; }
    const platform::URL& getUrl() const override { return url_; }
    std::shared_ptr<io::CommitRaf> getRaf() override { return nullptr; }
    util::RangeSet getNewBytes() override { return {}; }
    // Returned by reference, so unlike the null pointers around it this has to be a real object.
    platform::Monitor& getLock() override { return lock_; }
    std::shared_ptr<kelvra::verifier::HeaderVerifier> getHeaderVerifier() override { return nullptr; }
    // The same 1000 as the Content-Length in storeHeaders() and the length given to the entry in
    // storeLive(), so headers, entry and download agree.
    int64_t getFileSize() override { return 1000; }
    std::shared_ptr<kelvra::verifier::ContentVerifier> getContentVerifier() override { return nullptr; }
    util::RangeSet getAvailableBytes() override { return {}; }
    void finish(const std::optional<util::RangeSet>&) override {}
    void download() override {}
    void close() override {}
    void cancel() override {}
    void addDownloadListener(const std::shared_ptr<kelvra::event::DownloadListener>&) override {}
    void addAvailableBytes(const util::Range&) override {}
    void addAccessListener(const std::shared_ptr<io::AccessListener>&) override {}

private:
    platform::URL url_{URL};
    platform::Monitor lock_;
};

// Not a KelvraFileEntry, unlike what storeLive() stores: content that is held but has no download
// behind it to take a source.
class CompleteEntry : public store::FileEntry {
public:
    util::RangeSet getAvailableBytes() override { return {}; }
    int64_t getFileSize() override { return 1000; }
    std::shared_ptr<platform::InputStream> openStream() override { return nullptr; }
    std::string toString() const override { return "CompleteEntry"; }
};

// The loader's debug and warning lines while it lives.
class LoaderLog {
public:
    // The old level is read in the initializer list, before the body changes it. Members are
    // initialized in the order of their declaration, so level_ has to stay behind logger_.
    LoaderLog()
        : logger_(platform::Logging::getLogger(LOGGER)),
          level_(logger_->getLevel()),
          debug_(LOGGER, log4cxx::Level::DEBUG_INT),
          warn_(LOGGER, log4cxx::Level::WARN_INT) {
        // At a higher level the logger would drop debug lines before the captures could see them.
        logger_->setLevel(log4cxx::Level::getDebug());
    }
    // A logger without a level of its own gives null, and putting null back lets it inherit again.
    ~LoaderLog() { logger_->setLevel(level_); }
    // Warnings follow after all debug lines, whatever their order in time, so this serves to look
    // for lines or count them but not to check their sequence across the two levels.
    std::vector<std::string> lines() const {
        auto all = debug_.lines();
        for (const auto& l : warn_.lines()) all.push_back(l);
        return all;
    }
    bool has(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    bool hasPrefix(const std::string& prefix) const {
        for (const auto& l : lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

private:
    log4cxx::LoggerPtr logger_;
    log4cxx::LevelPtr level_;
    testsupport::LogCapture debug_;
    testsupport::LogCapture warn_;
};

// Builds one discovery object with its surroundings. A test sets up what the engine holds with the
// store functions, wraps a message with event() and then looks at source->sent, own() or added.
class Fixture {
public:
    // own is the address list the engine starts with, and max the number of addresses beyond which
    // it learns no more.
    explicit Fixture(std::vector<Address> own = {}, size_t max = TandrixDiscovery::DEFAULT_MAX_ADDRESSES)
        : addresses(std::move(own)), context(std::make_shared<durovoveziz::DurovoVezizContext>()) {
        metadata = std::make_shared<durovoveziz::MetadataStore>(dir.path() / "metadata", "metadata", -1);
        files = std::make_shared<store::MemoryFileStore>();
        context->setMetadataStore(metadata);
        context->setFileStore(files);
        // Reading gives a copy and adding appends, both under mutex, because a communicator may
        // deliver messages on another thread while the test calls own().
        TandrixDiscovery::AddressBook book{[this] {
                                               std::lock_guard lock(mutex);
                                               return addresses;
                                           },
                                           [this](const Address& a) {
                                               std::lock_guard lock(mutex);
                                               addresses.push_back(a);
                                           }};
        discovery = std::make_shared<TandrixDiscovery>(
            context, 8002, book, max, [this](const std::shared_ptr<store::FileEntry>& live, const platform::URL& url) {
                // Noted before a possible throw, so it is known for a refused source as well.
                storeHeldDuringAdd = files->getMonitor().isHeldByCurrentThread();
                // Stands for a download that refuses the source. It is thrown before added is
                // touched, so a refusal leaves added empty.
                if (failAdding) throw platform::IOException("download is over");
                std::lock_guard lock(mutex);
                added.emplace_back(live, url.toExternalForm());
            });
    }
    // Closes the store while its directory still exists; dir is a member and is removed only after
    // this body.
    ~Fixture() { metadata->close(); }

    void storeHeaders(const std::string& url, std::vector<std::string> urns) {
        auto headers = std::make_shared<net::EndToEndHeaders>(200, std::string("OK"), std::nullopt);
        headers->addHeader("Content-Length", "1000");
        // One header for each URN, in the given order, which is the order addSource() is expected
        // to try them in.
        for (const auto& urn : urns) headers->addHeader("X-Content-URN", urn);
        std::shared_ptr<const net::EndToEndHeaders> value = headers;
        metadata->put(url, value, metadata->createEntry(url, value));
    }
    // Returns the stored entry so that a test can check by pointer which download received the
    // source.
    std::shared_ptr<store::FileEntry> storeLive(const std::string& urn) {
        std::shared_ptr<store::FileEntry> entry =
            std::make_shared<durovoveziz::KelvraFileEntry>(std::make_shared<StubDelegate>(), 1000);
        // The key is the URN that storeHeaders() puts into X-Content-URN. This shared text is what
        // leads from a URL to its entry.
        files->put(urn, entry, store::AbstractObjectStoreEntry::createDefault(urn, "f-" + urn, 0));
        return entry;
    }
    void storeComplete(const std::string& urn) {
        std::shared_ptr<store::FileEntry> entry = std::make_shared<CompleteEntry>();
        // Stored under the same kind of key as a live entry, so the lookup finds it and only the
        // type of the entry differs.
        files->put(urn, entry, store::AbstractObjectStoreEntry::createDefault(urn, "f-" + urn, 0));
    }
    // The event carries the recording source, so what a handler sends in answer ends up in
    // source->sent.
    micp::MicpEvent event(std::shared_ptr<const icp::ICPMessage> m) { return micp::MicpEvent(source, std::move(m)); }
    std::vector<Address> own() {
        std::lock_guard lock(mutex);
        return addresses;
    }

    testsupport::TempDir dir;
    std::mutex mutex;
    std::vector<Address> addresses;
    std::shared_ptr<durovoveziz::DurovoVezizContext> context;
    std::shared_ptr<durovoveziz::MetadataStore> metadata;
    std::shared_ptr<store::MemoryFileStore> files;
    std::shared_ptr<RecordingSource> source = std::make_shared<RecordingSource>();
    std::shared_ptr<TandrixDiscovery> discovery;
    bool failAdding = false;
    // Starts as true, so the check for false also fails when the callback never ran.
    bool storeHeldDuringAdd = true;
    std::vector<std::pair<std::shared_ptr<store::FileEntry>, std::string>> added;
};

}  // namespace

TEST(TandrixDiscovery, AnswersStartUpQueriesWithTheSendersAddress) {
    Fixture f;
    // The answer repeats the query's id 31337, appends the sender's address to the query text and
    // goes to port 4000 named in the query, not to 3130 where the datagram came from.
    f.discovery->answerSelfQuery(f.event(received(icp::ICPQuery(31337, std::string("urn:belmoor:myhost="), 4000),
                                                  "192.0.2.5")));
    // Only the exact self-address text is such a query.
    f.discovery->answerSelfQuery(f.event(received(icp::ICPQuery(31337, std::string("urn:belmoor:myhost=x"), 4000),
                                                  "192.0.2.5")));
    f.discovery->answerSelfQuery(f.event(received(icp::ICPQuery(7, std::string(URL), 4000), "192.0.2.5")));
    const std::vector<RecordingSource::Sent> expected = {{31337, "urn:belmoor:myhost=192.0.2.5", "192.0.2.5", 4000}};
    // Three queries went in and one answer came out; the text with an x added and the plain URL
    // are ignored.
    EXPECT_EQ(f.source->sent, expected);

    // Created only now, so it holds nothing from the queries above.
    LoaderLog log;
    // The handler has to catch the failed send and log it; an exception getting out would end the
    // test.
    f.source->failing = true;
    f.discovery->answerSelfQuery(f.event(received(icp::ICPQuery(31337, std::string("urn:belmoor:myhost="), 4000),
                                                  "192.0.2.5")));
    EXPECT_TRUE(log.hasPrefix("error decoding ICP message"));
}

TEST(TandrixDiscovery, AnswersGoToTheDatagramsSenderWhateverItsBytesClaim) {
    // A query whose option data and reserved bytes name another host, as
    // ICP's sender and requester address fields would: answering there
    // would let anyone aim this engine's answers at a third machine.
    auto claiming = [](const icp::ICPQuery& q, const char* from) {
        std::vector<uint8_t> bytes(static_cast<size_t>(q.getByteArrayLength()));
        q.toByteArray(bytes);
        const uint8_t elsewhere[4] = {203, 0, 113, 7};
        // Written over the finished bytes at offsets 12 to 15 and 16 to 19. The id, the reply port
        // and the URL have to survive this, as the answers expected below depend on them.
        std::copy(elsewhere, elsewhere + 4, bytes.begin() + 12);
        std::copy(elsewhere, elsewhere + 4, bytes.begin() + 16);
        return icp::ICPMessage::parse(bytes, ip(from), 3130);
    };
    // The engine needs an address of its own and headers for the URL, otherwise the second query
    // would get no answer to check.
    Fixture f({ip("192.0.2.1")});
    f.storeHeaders(URL, {"urn:sha1:A"});
    f.discovery->answerSelfQuery(
        f.event(claiming(icp::ICPQuery(31337, std::string("urn:belmoor:myhost="), 4000), "192.0.2.5")));
    f.discovery->handleQuery(f.event(claiming(icp::ICPQuery(77, std::string(URL), 4100), "192.0.2.40")));
    const std::vector<RecordingSource::Sent> expected = {
        {31337, "urn:belmoor:myhost=192.0.2.5", "192.0.2.5", 4000},
        {77, std::string("http://192.0.2.1:8002/uri-res/I2R/") + URL, "192.0.2.40", 4100},
    };
    EXPECT_EQ(f.source->sent, expected);
}

TEST(TandrixDiscovery, LearnsOnlyLiteralNonLoopbackIpv4AddressesUpToTheCap) {
    struct Case {
        std::string answer;
        bool learned;
        // Empty means that the reply must be ignored without a word, and the loop then checks that
        // nothing at all was logged.
        std::string line;
    };
    // The lines repeat the log text letter for letter, spelling included, because has() compares
    // whole lines.
    const std::vector<Case> cases = {
        {"urn:belmoor:myhost=192.0.2.9", true, "learnedAnotherSelfIp(192.0.2.9)"},
        {"urn:belmoor:myhost=127.0.0.1", false, "discarding loopback ip address: 127.0.0.1"},
        {"urn:belmoor:myhost=127.9.9.9", false, "discarding loopback ip address: 127.9.9.9"},
        // Names are a neighbour's word: never looked up.
        {"urn:belmoor:myhost=localhost", false, "someone told us an inavlid IP address: localhost"},
        {"urn:belmoor:myhost=printer.example", false, "someone told us an inavlid IP address: printer.example"},
        {"urn:belmoor:myhost=2001:db8::1", false, "someone told us an inavlid IP address: 2001:db8::1"},
        {"urn:belmoor:myhost=1.2.3", false, "someone told us an inavlid IP address: 1.2.3"},
        {"urn:belmoor:myhost=1.2.3.4.5", false, "someone told us an inavlid IP address: 1.2.3.4.5"},
        {"urn:belmoor:myhost=", false, "someone told us an inavlid IP address: "},
        {"urn:belmoor:other=192.0.2.9", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // A new fixture for each case, so an address learned earlier cannot make a later one look
        // known.
        Fixture f;
        LoaderLog log;
        f.discovery->learnSelfAddress(f.event(received(icp::ICPReply(31337, c.answer), "192.0.2.200")));
        EXPECT_EQ(f.own().size(), c.learned ? 1u : 0u);
        if (!c.line.empty()) { EXPECT_TRUE(log.has(c.line)); }
        if (c.line.empty()) { EXPECT_TRUE(log.lines().empty()); }
    }

    // Known addresses are not added twice; beyond the cap nothing is added.
    Fixture f({ip("10.0.0.1")}, 3);
    for (const char* answer : {"urn:belmoor:myhost=10.0.0.1", "urn:belmoor:myhost=10.0.0.2",
                               "urn:belmoor:myhost=10.0.0.2", "urn:belmoor:myhost=10.0.0.3",
                               "urn:belmoor:myhost=10.0.0.4"})
        f.discovery->learnSelfAddress(f.event(received(icp::ICPReply(31337, std::string(answer)), "192.0.2.200")));
    EXPECT_EQ(f.own(), (std::vector<Address>{ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.3")}));
}

TEST(TandrixDiscovery, AnswersHeldContentOncePerOwnIpv4Address) {
    // Loopback and IPv6 addresses are skipped, so two of the four lead to an answer.
    Fixture f({ip("127.0.0.1"), ip("192.0.2.1"), ip("2001:db8::1"), ip("198.51.100.2")});
    f.storeHeaders(URL, {"urn:sha1:A"});
    f.discovery->handleQuery(f.event(received(icp::ICPQuery(77, std::string(URL), 4100), "192.0.2.40")));
    // No headers are stored for this URL, so id 78 must not appear among the answers.
    f.discovery->handleQuery(f.event(received(icp::ICPQuery(78, std::string("http://origin.example/none"), 4100),
                                              "192.0.2.40")));
    // A peer URL is put together from an own address, port 8002, the path /uri-res/I2R/ and the
    // whole original URL.
    const std::vector<RecordingSource::Sent> expected = {
        {77, std::string("http://192.0.2.1:8002/uri-res/I2R/") + URL, "192.0.2.40", 4100},
        {77, std::string("http://198.51.100.2:8002/uri-res/I2R/") + URL, "192.0.2.40", 4100},
    };
    EXPECT_EQ(f.source->sent, expected);

    // A failed send is logged and the next address still answered.
    LoaderLog log;
    f.source->failing = true;
    f.discovery->handleQuery(f.event(received(icp::ICPQuery(79, std::string(URL), 4100), "192.0.2.40")));
    const auto lines = log.lines();
    // One line for each of the two usable addresses shows that the first failure did not end the
    // loop.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("problem handling MICP query", 0) == 0; }),
              2);
    // Nothing learned yet: no answer at all.
    Fixture none;
    none.storeHeaders(URL, {"urn:sha1:A"});
    none.discovery->handleQuery(none.event(received(icp::ICPQuery(77, std::string(URL), 4100), "192.0.2.40")));
    EXPECT_TRUE(none.source->sent.empty());
}

TEST(TandrixDiscovery, TakesRepliesOnlyFromTheSendersOwnPeerServer) {
    // Its host is the address the reply comes from and the original URL follows /uri-res/I2R/, so
    // it passes each check. Most rows below change one part of it.
    const std::string peer = std::string("http://192.0.2.50:8002/uri-res/I2R/") + URL;
    struct Case {
        std::string reply;
        const char* from;
        bool added;
        // Empty stands for the common refusal text, which the end of the loop looks for by its
        // prefix.
        std::string line;
    };
    // The rows without a line break one rule each: another path, port 0, a port above 65535, a
    // port with a letter, no port, a host name that merely begins with the sender's address, and
    // an extra path segment.
    const std::vector<Case> cases = {
        {peer, "192.0.2.50", true, "addSource from MICP reply: " + peer},
        {"urn:belmoor:myhost=192.0.2.1", "192.0.2.50", false,
         "Discarding non-MICP response: urn:belmoor:myhost=192.0.2.1"},
        // Another machine named by the sender.
        {std::string("http://203.0.113.1:8002/uri-res/I2R/") + URL, "192.0.2.50", false,
         std::string("Discarding MICP reply that does not name its sender's peer server: http://203.0.113.1:8002/uri-res/I2R/") +
             URL},
        {std::string("http://192.0.2.50:8002/admin/http://x/") + URL, "192.0.2.50", false, ""},
        {std::string("http://192.0.2.50:0/uri-res/I2R/") + URL, "192.0.2.50", false, ""},
        {std::string("http://192.0.2.50:99999/uri-res/I2R/") + URL, "192.0.2.50", false, ""},
        {std::string("http://192.0.2.50:80x/uri-res/I2R/") + URL, "192.0.2.50", false, ""},
        {std::string("http://192.0.2.50/uri-res/I2R/") + URL, "192.0.2.50", false, ""},
        {std::string("http://192.0.2.50.evil.example:8002/uri-res/I2R/") + URL, "192.0.2.50", false, ""},
        {std::string("http://192.0.2.50:8002/uri-res/I2R/x/") + URL, "192.0.2.50", false, ""},
        // This machine's own answer.
        {std::string("http://127.0.0.1:8002/uri-res/I2R/") + URL, "127.0.0.1", false,
         std::string("Ignoring local MICP reply: http://127.0.0.1:8002/uri-res/I2R/") + URL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Fixture f;
        f.storeHeaders(URL, {"urn:sha1:A"});
        // Headers and a live download are there in each case, so a refusal can only come from the
        // reply itself.
        auto live = f.storeLive("urn:sha1:A");
        LoaderLog log;
        f.discovery->handleReply(f.event(received(icp::ICPReply(5, c.reply), c.from)));
        // ASSERT, because added[0] is read next.
        ASSERT_EQ(f.added.size(), c.added ? 1u : 0u);
        if (c.added) {
            EXPECT_EQ(f.added[0].first, live);
            // The whole reply URL becomes the source, not the original URL inside it.
            EXPECT_EQ(f.added[0].second, c.reply);
        }
        if (!c.line.empty()) { EXPECT_TRUE(log.has(c.line)); }
        if (!c.added && c.line.empty()) {
            EXPECT_TRUE(log.hasPrefix("Discarding MICP reply that does not name its sender's peer server: "));
        }
    }
}

TEST(TandrixDiscovery, AddsTheSourceToTheFirstLiveDownloadWithTheStoreLetGo) {
    const platform::URL peer(std::string("http://192.0.2.50:8002/uri-res/I2R/") + URL);
    {
        Fixture f;
        // GONE has no entry and is passed over with a log line, LIVE takes the source, and LIVE2
        // must not be tried any more, which is why added holds one element.
        f.storeHeaders(URL, {"urn:sha1:GONE", "urn:sha1:LIVE", "urn:sha1:LIVE2"});
        auto live = f.storeLive("urn:sha1:LIVE");
        f.storeLive("urn:sha1:LIVE2");
        LoaderLog log;
        f.discovery->addSource(URL, peer);
        ASSERT_EQ(f.added.size(), 1u);
        EXPECT_EQ(f.added[0].first, live);
        // The store's monitor must be free during the call. Held, it would be combined with
        // whatever locks the download takes and would block other users of the store meanwhile.
        EXPECT_FALSE(f.storeHeldDuringAdd);
        EXPECT_TRUE(log.has("no file entry found for urn:sha1:GONE"));
        EXPECT_TRUE(log.hasPrefix("added new source to: "));
        EXPECT_FALSE(log.has("exiting addSource() with no sources added"));
    }
    // The flags say what the fixture holds: headers for the URL, a complete entry instead of a
    // live one, and a download that throws.
    struct Case {
        const char* what;
        bool headers;
        bool complete;
        bool failing;
        std::string line;
    };
    // In the first row a live download exists, but without headers nothing leads from the URL to
    // its URN. In the other two the entry is found and takes no source, so both end with the same
    // line.
    const std::vector<Case> cases = {
        {"no headers", false, false, false, std::string("addSource on a URL for which we have no headers: ") + URL},
        {"complete in the cache", true, true, false, "exiting addSource() with no sources added"},
        {"download refuses", true, false, true, "exiting addSource() with no sources added"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        if (c.headers) f.storeHeaders(URL, {"urn:sha1:A"});
        // Together with the next line this stores exactly one entry under the URN.
        if (c.complete) f.storeComplete("urn:sha1:A");
        if (!c.complete) f.storeLive("urn:sha1:A");
        f.failAdding = c.failing;
        LoaderLog log;
        f.discovery->addSource(URL, peer);
        // Holds for the throwing download too, since its callback fails before it records
        // anything.
        EXPECT_TRUE(f.added.empty());
        EXPECT_TRUE(log.has(c.line));
        if (c.failing) { EXPECT_TRUE(log.hasPrefix("Caught Exception on addSource: urn=urn:sha1:A, headers=")); }
    }
}

TEST(TandrixDiscovery, ALiveEntryWithoutADownloadClientIsRefusedNotCrashed) {
    Fixture f;
    // The default way to the download: a delegate without a client.
    auto discovery = std::make_shared<TandrixDiscovery>(
        f.context, 8002, TandrixDiscovery::AddressBook{[] { return std::vector<Address>{}; }, [](const Address&) {}});
    f.storeHeaders(URL, {"urn:sha1:A"});
    // Its StubDelegate is a plain DownloadDelegate. Fixture's recording callback is not used here,
    // because the discovery object above was made without one.
    f.storeLive("urn:sha1:A");
    LoaderLog log;
    discovery->addSource(URL, platform::URL(std::string("http://192.0.2.50:8002/uri-res/I2R/") + URL));
    // The refusal takes the same way as an exception from the download: it is caught and logged
    // with the URN, and the search then ends without a source.
    EXPECT_TRUE(log.hasPrefix("Caught Exception on addSource: urn=urn:sha1:A"));
    EXPECT_TRUE(log.has("exiting addSource() with no sources added"));
}

TEST(TandrixDiscovery, StartsOnTheCommunicatorAndHearsItsOwnStartUpQuery) {
    {
        // A communicator that cannot start: logged, closed, no attribute.
        class Broken : public net::MulticastJoiner {
        public:
            // Joining the group is the step that fails, so the communicator exists but cannot be
            // started.
            Sockets join(const net::MulticastSocket::Address&, int32_t) override {
                throw platform::IOException("no interfaces");
            }
        };
        Fixture f;
        auto mc = std::make_shared<micp::MicpCommunicator>(std::make_shared<util::ReflectiveEventDispatch>(),
                                                           testsupport::freeUdpPort(), testsupport::freeUdpPort(), std::make_shared<Broken>(),
                                                           nullptr);
        LoaderLog log;
        // Failure is reported by a null pointer and not by an exception, so a caller has to check
        // the result.
        EXPECT_EQ(f.discovery->start(mc), nullptr);
        EXPECT_TRUE(log.hasPrefix("error initializing MICP system"));
        EXPECT_TRUE(mc->isClosed());
        // A closed communicator left in the context could be picked up by later code as a working
        // one.
        EXPECT_FALSE(f.context->getAttribute(micp::MicpCommunicator::ATTRIBUTE_KEY).has_value());
    }
    // Placed after the first part, which needs no multicast and so runs everywhere.
    if (!testsupport::multicastOverLoopbackWorks()) GTEST_SKIP() << "multicast over the loopback interface is not routed here";
    Fixture f({ip("192.0.2.1")});
    f.storeHeaders(URL, {"urn:sha1:A"});
    auto mc = std::make_shared<micp::MicpCommunicator>(std::make_shared<util::ReflectiveEventDispatch>(),
                                                       testsupport::freeUdpPort(), testsupport::freeUdpPort(), testsupport::loopbackOnly(),
                                                       nullptr);
    LoaderLog log;
    ASSERT_EQ(f.discovery->start(mc), mc);
    // any_cast needs the exact stored type, here the shared pointer itself; another type would
    // throw.
    EXPECT_EQ(std::any_cast<std::shared_ptr<micp::MicpCommunicator>>(
                  f.context->getAttribute(micp::MicpCommunicator::ATTRIBUTE_KEY)),
              mc);
    // The start-up query came back over "lo" and was answered by this very
    // engine: the answer names a loopback address, which is not kept.
    EXPECT_TRUE(testsupport::eventually([&] { return log.has("discarding loopback ip address: 127.0.0.1"); }));
    // The address given at the start is still the only one after the loopback answer was dropped.
    EXPECT_EQ(f.own(), std::vector<Address>{ip("192.0.2.1")});
    // Closed while f is still alive, because the handlers reach into its stores and address list.
    mc->close();
}

TEST(TandrixDiscovery, TheProbeHearsEachEngineNameTheProbesAddress) {
    if (!testsupport::multicastOverLoopbackWorks()) GTEST_SKIP() << "multicast over the loopback interface is not routed here";
    // Two engines on the loopback interface, sharing the group's port.
    const int32_t group = testsupport::freeUdpPort();
    Fixture a, b;
    std::vector<std::shared_ptr<micp::MicpCommunicator>> engines;
    for (Fixture* f : {&a, &b}) {
        // The group port is shared but each engine has its own unicast port, by which their
        // answers are told apart below.
        auto mc = std::make_shared<micp::MicpCommunicator>(std::make_shared<util::ReflectiveEventDispatch>(), group,
                                                           testsupport::freeUdpPort(), testsupport::loopbackOnly(),
                                                           nullptr);
        ASSERT_EQ(f->discovery->start(mc), mc);
        // Keeps the communicators at hand, as their ports are compared after the probe has run.
        engines.push_back(mc);
    }
    // Both port texts are made before run(), so the child only has to build its argument list.
    const std::string groupPort = std::to_string(group);
    const std::string replyPort = std::to_string(testsupport::freeUdpPort());
    auto r = testsupport::ChildProcess::run(
        [&] {
            // Asks for two replies, one from each engine. The 20 seconds given to the probe are
            // shorter than the 40 allowed for the child, so a probe missing an answer can still
            // end by itself and leave its output.
            std::vector<std::string> all{"micpprobe", "--interface", "lo", "--multicast-port", groupPort,
                                         "--unicast-port", replyPort, "--id", "31337", "--replies", "2",
                                         "--seconds", "20", "urn:belmoor:myhost="};
            std::vector<char*> argv;
            // execv() takes pointers to mutable characters, and they point into the strings of
            // all, which must not change from here on.
            for (auto& x : all) argv.push_back(x.data());
            // execv() finds the end of the list by this null pointer.
            argv.push_back(nullptr);
            ::execv(TANDRIX_MICPPROBE, argv.data());
            ::_exit(127);
        },
        std::chrono::seconds(40));
    // The output is printed on failure, as it shows which answers arrived.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // One answer from each engine's own port, each naming the address the
    // probe's query came from.
    std::set<std::string> answeredFrom;
    // The first group takes the answering port. The dots are escaped so that they match only dots,
    // and the id must be the one passed by --id.
    const std::regex line(R"(reply \(unicast\) from 127\.0\.0\.1:(\d+) id=31337 url=urn:belmoor:myhost=127\.0\.0\.1)");
    // A set drops repeated answers, so two replies from one engine would leave one port and fail
    // the comparison.
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), line), end; it != end; ++it) answeredFrom.insert((*it)[1]);
    EXPECT_EQ(answeredFrom, (std::set<std::string>{std::to_string(engines[0]->getUnicastPort()),
                                                   std::to_string(engines[1]->getUnicastPort())}))
        << r.out;
    // Ends both engines before the vector and the fixtures they work on are destroyed.
    for (auto& mc : engines) mc->close();
}
