#pragma once
// Remembers, per host, whether the name "vrell." + host is a real server of
// the site (true) or only the engine's mark (false). A probe resolves
// "vrell." + host and, when that resolves, a random name under the host: a
// domain that answers every name (a wildcard entry) has no real "vrell."
// server either.
//
// Only answers are kept: "no such host" is one; a time-out or any other
// failure of the resolver passes to the caller and is not remembered, so the
// next request for the host probes again. Answers never expire, but at most
// MAX_SIZE hosts are kept, the least recently used going first.
//
// The cache's lock is held across a whole probe, so concurrent requests for
// hosts without an answer wait for each other's lookups (each bounded by the
// resolver's time-out).

#include "tandrix/HostResolver.h"
#include "util/LruMap.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>

namespace tandrix {

class TandrixDnsCache {
public:
    static constexpr int32_t MAX_SIZE = 1000;

    // Over the process-wide system resolver.
    TandrixDnsCache();
    explicit TandrixDnsCache(std::shared_ptr<HostResolver> resolver);

    // Whether "vrell." + host is a real server; fails as the resolver fails.
    bool existsVrellHostname(const std::string& host);

    // The probe name for a random number: "d" + the Base32 text of its eight
    // big-endian bytes + "." + host.
    static std::string probeName(int64_t random, const std::string& host);

    const std::shared_ptr<HostResolver>& getResolver() const { return resolver_; }

private:
    bool vrellDnsLookup(const std::string& host);

    std::mutex lock_;  // the lock of dnsCache_ and random_
    ::util::LruMap<std::string, bool> dnsCache_{MAX_SIZE};
    std::mt19937_64 random_;
    std::shared_ptr<HostResolver> resolver_;
};

}  // namespace tandrix
