#pragma once
// The cache context's default client factory: the engine objects of a
// download run on the context's timer. The operations that make clients and
// range downloaders belong to the cache connection; so far the factory only
// keeps its timer.

#include "durovoveziz/KelvraClientFactory.h"

#include <memory>

namespace util {
class NameableTimer;
}

namespace durovoveziz {

class SimpleKelvraClientFactory : public KelvraClientFactory {
public:
    explicit SimpleKelvraClientFactory(std::shared_ptr<util::NameableTimer> timer) : timer_(std::move(timer)) {}

    // Nothing to keep.
    void setContext(const std::shared_ptr<DurovoVezizContext>&) override {}
    const std::shared_ptr<util::NameableTimer>& getTimer() const { return timer_; }

private:
    const std::shared_ptr<util::NameableTimer> timer_;
};

}  // namespace durovoveziz
