#pragma once
// Builds the strategy selector from the current download policy. The cache
// context asks it on every request and keeps nothing, so a new policy
// document takes effect with the next request.

#include <memory>

namespace durovoveziz::strategy {

class StrategySelector;

class StrategySelectorBuilder {
public:
    virtual ~StrategySelectorBuilder() = default;

    virtual std::shared_ptr<StrategySelector> getStrategySelector() = 0;

protected:
    StrategySelectorBuilder() = default;
    StrategySelectorBuilder(const StrategySelectorBuilder&) = default;
    StrategySelectorBuilder& operator=(const StrategySelectorBuilder&) = default;
};

}  // namespace durovoveziz::strategy
