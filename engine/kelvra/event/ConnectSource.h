#pragma once
// Marks the objects that fire connect events (ConnectEvent): the HTTP
// connector of a range request, the engine and the download client.

#include "kelvra/event/EventSource.h"

namespace kelvra::event {

class ConnectSource : public virtual EventSource {
public:
    ~ConnectSource() override = default;

protected:
    ConnectSource() = default;
    ConnectSource(const ConnectSource&) = default;
    ConnectSource& operator=(const ConnectSource&) = default;
};

}  // namespace kelvra::event
