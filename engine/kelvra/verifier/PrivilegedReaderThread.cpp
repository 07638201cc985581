/*
 * Runs a function on a thread that carries a reader key, so that its reads through the file owning
 * that key do not wait for commits.
 */
#include "kelvra/verifier/PrivilegedReaderThread.h"

#include "kelvra/verifier/PrivilegedReaderRaf.h"

#include <utility>

namespace kelvra::verifier {

std::shared_ptr<PrivilegedReaderThread> PrivilegedReaderThread::create(std::function<void()> body, std::string name,
                                                                       std::shared_ptr<const void> key) {
    return std::shared_ptr<PrivilegedReaderThread>(
        new PrivilegedReaderThread(std::move(body), std::move(name), std::move(key)));
}

PrivilegedReaderThread::PrivilegedReaderThread(std::function<void()> body, std::string name,
                                               std::shared_ptr<const void> key)
    : platform::Thread(std::move(name)), body_(std::move(body)), key_(std::move(key)) {}

std::shared_ptr<const void> PrivilegedReaderThread::getKey() const {
    std::lock_guard<std::mutex> g(lock_);
    return key_;
}

void PrivilegedReaderThread::setKey(std::shared_ptr<const void> key) {
    std::lock_guard<std::mutex> g(lock_);
    key_ = std::move(key);
}

void PrivilegedReaderThread::run() {
    // The key is taken once, before the body starts; a later setKey changes what getKey returns
    // but not what this run carries. The scope restores the previous key even when the body
    // throws.
    PrivilegedReaderRaf::ReaderKeyScope scope(getKey());
    if (body_) body_();
}

}  // namespace kelvra::verifier
