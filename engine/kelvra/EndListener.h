#pragma once
// Hears the first end of the client's download (completed, failed or
// canceled), takes itself off the client dispatch, and moves the client's
// state on a pool thread, never on the dispatch thread.

#include "kelvra/KelvraClient.h"
#include "kelvra/event/DownloadAdapter.h"

#include <atomic>
#include <memory>

namespace kelvra {

class KelvraClient::EndListener : public event::DownloadAdapter,
                                  public std::enable_shared_from_this<KelvraClient::EndListener> {
public:
    explicit EndListener(const std::shared_ptr<KelvraClient>& client) : client_(client) {}

    void downloadCompleted(const event::DownloadEvent& e) override;
    void downloadFailed(const event::DownloadEvent& e) override;
    void downloadCanceled(const event::DownloadEvent& e) override;

    // Takes the registration off unless another call did; true when this call did.
    bool unregister();
    std::shared_ptr<KelvraClient> client() const;

private:
    std::atomic<bool> registered_{true};
    // The client holds the listener; a client that is gone has no state to move.
    std::weak_ptr<KelvraClient> client_;
};

}  // namespace kelvra
