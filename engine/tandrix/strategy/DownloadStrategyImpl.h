#pragma once
// A download strategy as the strategy document (or the engine start-up for
// "default") puts it together: an id and its three factories. A selector
// hands the same strategy to many request threads at once, so the fields
// are read and replaced under a lock of their own.

#include "durovoveziz/strategy/DownloadStrategy.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tandrix::strategy {

class DownloadStrategyImpl : public durovoveziz::strategy::DownloadStrategy {
public:
    DownloadStrategyImpl() = default;

    void setVerifierFactory(std::shared_ptr<durovoveziz::VerifierFactory> factory) override;
    void setThrottleFactory(std::shared_ptr<durovoveziz::strategy::ThrottleFactory> factory) override;
    void setSourceFactory(std::shared_ptr<durovoveziz::SourceFactory> factory) override;
    void setId(const std::string& id) override;
    std::shared_ptr<durovoveziz::VerifierFactory> getVerifierFactory() const override;
    std::shared_ptr<durovoveziz::strategy::ThrottleFactory> getThrottleFactory() const override;
    std::shared_ptr<durovoveziz::SourceFactory> getSourceFactory() const override;
    // Empty when the strategy has no id (see hasId).
    std::string getId() const override;
    bool hasId() const;

private:
    mutable std::mutex lock_;
    std::optional<std::string> id_;
    std::shared_ptr<durovoveziz::SourceFactory> sourceFactory_;
    std::shared_ptr<durovoveziz::VerifierFactory> verifierFactory_;
    std::shared_ptr<durovoveziz::strategy::ThrottleFactory> throttleFactory_;
};

}  // namespace tandrix::strategy
