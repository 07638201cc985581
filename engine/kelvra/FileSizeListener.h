#pragma once
// At the first authoritative connection of the client's download, commits
// everything from the stated file size upward, so that readers past the end
// are released early, then takes itself off the client dispatch.

#include "kelvra/KelvraClient.h"
#include "kelvra/event/ConnectAdapter.h"

#include <atomic>
#include <memory>

namespace kelvra {

class KelvraClient::FileSizeListener : public event::ConnectAdapter,
                                       public std::enable_shared_from_this<KelvraClient::FileSizeListener> {
public:
    explicit FileSizeListener(const std::shared_ptr<KelvraClient>& client) : client_(client) {}

    void connected(const event::ConnectEvent& e) override;

    bool unregister();

private:
    std::atomic<bool> registered_{true};
    // The client holds the listener.
    std::weak_ptr<KelvraClient> client_;
};

}  // namespace kelvra
