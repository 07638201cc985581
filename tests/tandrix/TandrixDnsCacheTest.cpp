/*
 * Checks how a host is judged to have a real "vrell." name, and how the system resolver limits and
 * reports its lookups. The cache tests use a ScriptedResolver, whose list of asked names shows
 * when the cache answered from memory and when it looked again. The resolver tests mostly replace
 * the system call with a HeldLookup or a lambda, so a lookup can stall, fail or answer on demand.
 * Tests that hold lookups release them and wait for the pending count to reach zero before ending.
 */
#include "tandrix/TandrixDnsCache.h"

#include "tandrix/SystemHostResolver.h"

#include "platform/Exception.h"
#include "platform/Thread.h"

#include "support/Eventually.h"
#include "support/TestText.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using tandrix::HostResolver;
using tandrix::SystemHostResolver;
using tandrix::TandrixDnsCache;

namespace {

// Answers by rule and records every name asked.
class ScriptedResolver : public HostResolver {
public:
    // Decides one name: true / false, or throws.
    std::function<bool(const std::string&)> answer = [](const std::string&) { return false; };
    std::vector<std::string> asked;

    bool resolves(const std::string& name) override {
        asked.push_back(name);
        return answer(name);
    }
};

// Accepts a "d", thirteen base32 characters, a dot and exactly this host. Thirteen characters
// carry 65 bits, just enough for the 64-bit number that probeName encodes.
bool isProbeOf(const std::string& name, const std::string& host) {
    static const boost::regex probe("^d[A-Z2-7]{13}\\.(.*)$");
    boost::smatch m;
    return boost::regex_match(name, m, probe) && m[1].str() == host;
}

}  // namespace

// A host counts only if its "vrell." name resolves and a random name beside it does not; if both
// do, the domain answers for any name and proves nothing. Without a "vrell." name the probe is
// skipped, hence one lookup instead of two.
TEST(TandrixDnsCache, ProbesTheVrellNameAndAWildcardName) {
    struct Case {
        const char* what;
        bool vrellResolves;
        bool probeResolves;
        bool exists;
        size_t lookups;
    };
    const std::vector<Case> cases = {
        {"no vrell. server", false, false, false, 1},
        {"a real vrell. server", true, false, true, 2},
        {"a wildcard domain", true, true, false, 2},
    };
    for (const auto& c : cases) {
        auto resolver = std::make_shared<ScriptedResolver>();
        resolver->answer = [&](const std::string& name) {
            if (name == "vrell.example.com") return c.vrellResolves;
            if (isProbeOf(name, "example.com")) return c.probeResolves;
            ADD_FAILURE() << "unexpected lookup " << name;
            return false;
        };
        TandrixDnsCache cache(resolver);
        EXPECT_EQ(cache.existsVrellHostname("example.com"), c.exists) << c.what;
        EXPECT_EQ(resolver->asked.size(), c.lookups) << c.what;
        EXPECT_EQ(cache.existsVrellHostname("example.com"), c.exists) << c.what;
        EXPECT_EQ(resolver->asked.size(), c.lookups) << c.what << ": the second request makes no lookup";
    }
}

TEST(TandrixDnsCache, ProbeNamesAreRandomBase32UnderTheHost) {
    // The eight bytes are taken from the highest, five bits to a character: 0x01 0x02 begins 00000
    // 00100 00001, giving "AEB". For -1, twelve full groups give "7" and the last four bits are
    // padded with a zero to 11110, or 30, giving "6".
    EXPECT_EQ(TandrixDnsCache::probeName(0x0102030405060708, "example.com"), "dAEBAGBAFAYDQQ.example.com");
    EXPECT_EQ(TandrixDnsCache::probeName(-1, "h"), "d7777777777776.h");

    auto resolver = std::make_shared<ScriptedResolver>();
    resolver->answer = [](const std::string& name) { return name.rfind("vrell.", 0) == 0; };
    TandrixDnsCache cache(resolver);
    cache.existsVrellHostname("a.example");
    cache.existsVrellHostname("b.example");
    ASSERT_EQ(resolver->asked.size(), 4u);
    EXPECT_TRUE(isProbeOf(resolver->asked[1], "a.example")) << resolver->asked[1];
    EXPECT_TRUE(isProbeOf(resolver->asked[3], "b.example")) << resolver->asked[3];
    // The first 14 characters are the "d" and the random part; comparing whole names would succeed
    // on the differing hosts alone.
    EXPECT_NE(resolver->asked[1].substr(0, 14), resolver->asked[3].substr(0, 14));
}

TEST(TandrixDnsCache, FailuresPassOnAndAreNotRemembered) {
    auto resolver = std::make_shared<ScriptedResolver>();
    bool fail = true;
    resolver->answer = [&](const std::string& name) -> bool {
        if (fail) throw platform::SocketTimeoutException("Name lookup of " + name + " timed out after 5000 ms");
        return false;
    };
    TandrixDnsCache cache(resolver);
    EXPECT_THROW(cache.existsVrellHostname("example.com"), platform::SocketTimeoutException);
    fail = false;
    EXPECT_FALSE(cache.existsVrellHostname("example.com"));
    // One failed lookup and one for the retry, which stops at the "vrell." name because that now
    // answers false.
    EXPECT_EQ(resolver->asked.size(), 2u) << "the host was probed again";

    // A failing wildcard probe is no answer either.
    resolver->asked.clear();
    resolver->answer = [&](const std::string& name) -> bool {
        if (name == "vrell.other.example") return true;
        throw platform::IOException("Name lookup of " + name + " failed: Temporary failure in name resolution");
    };
    EXPECT_THROW(cache.existsVrellHostname("other.example"), platform::IOException);
    EXPECT_THROW(cache.existsVrellHostname("other.example"), platform::IOException);
    // Each request asks for the "vrell." name and then a probe, so the positive first half is not
    // kept either.
    EXPECT_EQ(resolver->asked.size(), 4u);
}

TEST(TandrixDnsCache, KeepsAThousandHostsLeastRecentlyUsedGoingFirst) {
    auto resolver = std::make_shared<ScriptedResolver>();
    TandrixDnsCache cache(resolver);
    // The bound is inclusive, so one host more than the limit goes in and h0, the oldest, is
    // pushed out. The default answer is false, which costs one lookup per host: 1001 in all.
    for (int i = 0; i <= TandrixDnsCache::MAX_SIZE; ++i) cache.existsVrellHostname("h" + std::to_string(i) + ".example");
    ASSERT_EQ(resolver->asked.size(), 1001u);
    cache.existsVrellHostname("h1000.example");
    cache.existsVrellHostname("h1.example");
    EXPECT_EQ(resolver->asked.size(), 1001u);
    cache.existsVrellHostname("h0.example");
    EXPECT_EQ(resolver->asked.size(), 1002u) << "the first host was dropped";
}

namespace {

// A lookup that waits until released, then answers as told.
struct HeldLookup {
    std::mutex lock;
    std::condition_variable released;
    bool open = false;
    SystemHostResolver::Result result{SystemHostResolver::Answer::NO_SUCH_HOST, {}};
    int started = 0;

    // The lambda keeps a bare pointer to this object, which must therefore outlive each running
    // lookup. Waiting gives up the lock, so several lookups can be held at once and release can
    // get in. Since open stays true, a lookup begun after the release goes straight through.
    SystemHostResolver::Lookup lookup() {
        return [this](const std::string&) {
            std::unique_lock<std::mutex> guard(lock);
            ++started;
            released.wait(guard, [this] { return open; });
            return result;
        };
    }
    void release() {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
        released.notify_all();
    }
};

}  // namespace

TEST(SystemHostResolver, AResolverThatNeverAnswersGivesTheTimeOutAndTheNextRequestProbesAgain) {
    auto held = std::make_shared<HeldLookup>();
    auto resolver = std::make_shared<SystemHostResolver>(50, held->lookup());
    TandrixDnsCache cache(resolver);
    EXPECT_EQ(testsupport::messageOf([&] { cache.existsVrellHostname("example.com"); }),
              "Name lookup of vrell.example.com timed out after 50 ms");
    EXPECT_EQ(resolver->getPendingCount(), 1);

    held->release();
    EXPECT_TRUE(testsupport::eventually([&] { return resolver->getPendingCount() == 0; }));
    // The long limit keeps a slow machine from timing out the second request. Two starts, one per
    // request, then show that the timeout was not remembered as an answer.
    resolver->setTimeout(600000);
    EXPECT_FALSE(cache.existsVrellHostname("example.com"));
    EXPECT_EQ(held->started, 2);
}

TEST(SystemHostResolver, AnswersAndFailuresOfTheLookup) {
    using Answer = SystemHostResolver::Answer;
    struct Case {
        SystemHostResolver::Result result;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {{Answer::FOUND, {}}, "true"},
        {{Answer::NO_SUCH_HOST, {}}, "false"},
        {{Answer::FAILED, "Temporary failure in name resolution"},
         "Name lookup of a.example failed: Temporary failure in name resolution"},
    };
    for (const auto& c : cases) {
        SystemHostResolver resolver(10000, [&](const std::string&) { return c.result; });
        std::string outcome = testsupport::messageOf([&] {
            bool found = resolver.resolves("a.example");
            throw std::runtime_error(found ? "true" : "false");
        });
        EXPECT_EQ(outcome, c.outcome);
    }
    SystemHostResolver throwing(10000, [](const std::string&) -> SystemHostResolver::Result {
        throw std::runtime_error("resolver broke");
    });
    EXPECT_EQ(testsupport::messageOf([&] { throwing.resolves("a.example"); }),
              "Name lookup of a.example failed: resolver broke");
}

TEST(SystemHostResolver, BoundsTheLookupsLeftRunning) {
    auto held = std::make_shared<HeldLookup>();
    SystemHostResolver resolver(1, held->lookup());
    // With a limit of 1 ms each call gives up while its lookup stays held, until the slots are
    // full. The next request is then refused with a message of its own.
    for (int i = 0; i < SystemHostResolver::MAX_PENDING; ++i)
        EXPECT_THROW(resolver.resolves("h" + std::to_string(i) + ".example"), platform::SocketTimeoutException);
    EXPECT_EQ(testsupport::messageOf([&] { resolver.resolves("one.more.example"); }), "Too many name lookups pending");
    held->release();
    EXPECT_TRUE(testsupport::eventually([&] { return resolver.getPendingCount() == 0; }));
    resolver.setTimeout(600000);
    EXPECT_FALSE(resolver.resolves("one.more.example"));
}

TEST(SystemHostResolver, GetaddrinfoFindsTheLoopbackName) {
    EXPECT_EQ(SystemHostResolver::getaddrinfoLookup("localhost").answer, SystemHostResolver::Answer::FOUND);
    EXPECT_EQ(SystemHostResolver::getaddrinfoLookup("127.0.0.1").answer, SystemHostResolver::Answer::FOUND);
}

// The limit of 600000 ms is far too long to run out here, so the interrupt is what ends the wait.
TEST(SystemHostResolver, AnInterruptedWaitEndsWithAnInterruptedIoFailure) {
    auto held = std::make_shared<HeldLookup>();
    SystemHostResolver resolver(600000, held->lookup());
    std::string outcome;
    auto caller = platform::Thread::create([&] {
        try {
            resolver.resolves("slow.example");
            outcome = "answered";
        } catch (const platform::InterruptedIOException& e) {
            outcome = e.what();
        }
    });
    caller->start();
    // The interrupt should meet a request whose lookup has begun. The count needs the lock because
    // another thread changes it.
    ASSERT_TRUE(testsupport::eventually([&] {
        std::lock_guard<std::mutex> guard(held->lock);
        return held->started == 1;
    }));
    // The caller may not be waiting yet; interrupting until it has left covers both.
    ASSERT_TRUE(testsupport::eventually([&] {
        caller->interrupt();
        return !caller->isAlive();
    }));
    caller->join();
    // Reading outcome needs the join before it, since the caller's thread writes it. The lookup
    // itself is still held.
    EXPECT_EQ(outcome, "Name lookup of slow.example interrupted");
    held->release();
    EXPECT_TRUE(testsupport::eventually([&] { return resolver.getPendingCount() == 0; }));
}
