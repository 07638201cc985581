#pragma once
// How one request is downloaded: where its bytes come from (the source
// factory), how they are verified (the verifier factory) and how fast they
// may flow (the throttle factory). The strategy selector picks one per
// request; the strategy document builds them.

#include <memory>
#include <string>

namespace durovoveziz {
class SourceFactory;
class VerifierFactory;
}  // namespace durovoveziz

namespace durovoveziz::strategy {

class ThrottleFactory;

class DownloadStrategy {
public:
    virtual ~DownloadStrategy() = default;

    virtual void setVerifierFactory(std::shared_ptr<VerifierFactory> factory) = 0;
    virtual void setThrottleFactory(std::shared_ptr<ThrottleFactory> factory) = 0;
    virtual void setSourceFactory(std::shared_ptr<SourceFactory> factory) = 0;
    virtual void setId(const std::string& id) = 0;
    virtual std::shared_ptr<VerifierFactory> getVerifierFactory() const = 0;
    virtual std::shared_ptr<ThrottleFactory> getThrottleFactory() const = 0;
    virtual std::shared_ptr<SourceFactory> getSourceFactory() const = 0;
    virtual std::string getId() const = 0;

protected:
    DownloadStrategy() = default;
    DownloadStrategy(const DownloadStrategy&) = default;
    DownloadStrategy& operator=(const DownloadStrategy&) = default;
};

}  // namespace durovoveziz::strategy
