/*
 * Answers from the cache when it can and otherwise probes through the resolver, all under one lock
 * that also covers the random generator. The result is stored only after the probe returns, so an
 * exception from the resolver leaves no entry.
 */
#include "tandrix/TandrixDnsCache.h"

#include "tandrix/SystemHostResolver.h"
#include "util/Base32.h"
#include "util/Util.h"

#include "platform/Exception.h"

#include <chrono>
#include <utility>

namespace tandrix {

namespace {

uint64_t clockSeed() {
    auto wall = std::chrono::system_clock::now().time_since_epoch().count();
    auto steady = std::chrono::steady_clock::now().time_since_epoch().count();
    // The shift keeps the two clock values from cancelling out to zero should they ever be equal.
    return static_cast<uint64_t>(wall) ^ (static_cast<uint64_t>(steady) << 1);
}

}  // namespace

TandrixDnsCache::TandrixDnsCache() : TandrixDnsCache(SystemHostResolver::getDefault()) {}

TandrixDnsCache::TandrixDnsCache(std::shared_ptr<HostResolver> resolver)
    : random_(clockSeed()), resolver_(std::move(resolver)) {
    if (!resolver_) throw platform::NullPointerException("resolver");
}

std::string TandrixDnsCache::probeName(int64_t random, const std::string& host) {
    auto bytes = ::util::Util::getBytes(random);
    return "d" + ::util::Base32::encode(bytes) + "." + host;
}

bool TandrixDnsCache::existsVrellHostname(const std::string& host) {
    std::lock_guard<std::mutex> guard(lock_);
    // This tests whether an answer is present, not its value: a remembered false is returned too.
    if (auto known = dnsCache_.get(host)) return *known;
    bool exists = vrellDnsLookup(host);
    dnsCache_.put(host, exists);
    return exists;
}

// Caller holds lock_.
bool TandrixDnsCache::vrellDnsLookup(const std::string& host) {
    if (!resolver_->resolves("vrell." + host)) return false;
    std::string probe = probeName(static_cast<int64_t>(random_()), host);
    // The sense is reversed: a random name that resolves reveals a wildcard domain.
    return !resolver_->resolves(probe);
}

}  // namespace tandrix
