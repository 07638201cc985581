/*
 * Holds a strategy's id and its three factories behind one lock, so a setter and a getter may run
 * on different threads. Getters return copies of the shared pointers, made under the lock, so a
 * factory taken for a running request stays alive when a setter replaces it meanwhile. Each call
 * locks by itself: a caller that reads several factories in a row can see some from before a
 * change and some from after it.
 */
#include "tandrix/strategy/DownloadStrategyImpl.h"

#include <utility>

namespace tandrix::strategy {

void DownloadStrategyImpl::setVerifierFactory(std::shared_ptr<durovoveziz::VerifierFactory> factory) {
    std::lock_guard<std::mutex> guard(lock_);
    verifierFactory_ = std::move(factory);
}

void DownloadStrategyImpl::setThrottleFactory(std::shared_ptr<durovoveziz::strategy::ThrottleFactory> factory) {
    std::lock_guard<std::mutex> guard(lock_);
    throttleFactory_ = std::move(factory);
}

void DownloadStrategyImpl::setSourceFactory(std::shared_ptr<durovoveziz::SourceFactory> factory) {
    std::lock_guard<std::mutex> guard(lock_);
    sourceFactory_ = std::move(factory);
}

void DownloadStrategyImpl::setId(const std::string& id) {
    std::lock_guard<std::mutex> guard(lock_);
    id_ = id;
}

std::shared_ptr<durovoveziz::VerifierFactory> DownloadStrategyImpl::getVerifierFactory() const {
    std::lock_guard<std::mutex> guard(lock_);
    return verifierFactory_;
}

std::shared_ptr<durovoveziz::strategy::ThrottleFactory> DownloadStrategyImpl::getThrottleFactory() const {
    std::lock_guard<std::mutex> guard(lock_);
    return throttleFactory_;
}

std::shared_ptr<durovoveziz::SourceFactory> DownloadStrategyImpl::getSourceFactory() const {
    std::lock_guard<std::mutex> guard(lock_);
    return sourceFactory_;
}

// An absent id and an empty one both give an empty string here.
std::string DownloadStrategyImpl::getId() const {
    std::lock_guard<std::mutex> guard(lock_);
    return id_.value_or(std::string());
}

bool DownloadStrategyImpl::hasId() const {
    std::lock_guard<std::mutex> guard(lock_);
    return id_.has_value();
}

}  // namespace tandrix::strategy
