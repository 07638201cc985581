#pragma once
// Marks the objects that fire download events (DownloadEvent): the engine of
// a download and the download client.

#include "kelvra/event/EventSource.h"

namespace kelvra::event {

class DownloadSource : public virtual EventSource {
public:
    ~DownloadSource() override = default;

protected:
    DownloadSource() = default;
    DownloadSource(const DownloadSource&) = default;
    DownloadSource& operator=(const DownloadSource&) = default;
};

}  // namespace kelvra::event
