#pragma once
// Commits every verified range of the client's data file (on a pool thread),
// so that its readers may take the bytes; takes itself off the client
// dispatch when the verification completes.

#include "kelvra/KelvraClient.h"
#include "kelvra/event/VerificationAdapter.h"

#include <atomic>
#include <memory>

namespace kelvra {

class KelvraClient::VerifiedBytesListener : public event::VerificationAdapter,
                                            public std::enable_shared_from_this<KelvraClient::VerifiedBytesListener> {
public:
    explicit VerifiedBytesListener(const std::shared_ptr<KelvraClient>& client) : client_(client) {}

    void bytesVerified(const event::VerificationEvent& e) override;
    void verificationCompleted(const event::VerificationEvent& e) override;

    bool unregister();

private:
    std::atomic<bool> registered_{true};
    // The client holds the listener.
    std::weak_ptr<KelvraClient> client_;
};

}  // namespace kelvra
