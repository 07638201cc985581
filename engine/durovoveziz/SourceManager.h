#pragma once
// Turns a request into the ordered sources of its download (authority first)
// and hands a running client its further sources. The request policy
// implements it; the cache context only keeps the instance the engine
// start-up sets.

namespace durovoveziz {

class SourceManager {
public:
    virtual ~SourceManager() = default;

protected:
    SourceManager() = default;
    SourceManager(const SourceManager&) = default;
    SourceManager& operator=(const SourceManager&) = default;
};

}  // namespace durovoveziz
