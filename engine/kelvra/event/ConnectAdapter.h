#pragma once
// A ConnectListener that ignores every event; listeners that care about a
// few events extend it and override those. Only ever extended, hence the
// protected constructor.

#include "kelvra/event/ConnectListener.h"

namespace kelvra::event {

class ConnectAdapter : public ConnectListener {
public:
    void connected(const ConnectEvent&) override {}
    void connectFailed(const ConnectEvent&) override {}
    void connectCanceled(const ConnectEvent&) override {}
    void connectStalled(const ConnectEvent&) override {}

protected:
    ConnectAdapter() = default;
};

}  // namespace kelvra::event
