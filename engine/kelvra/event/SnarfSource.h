#pragma once
// Marks the objects that fire snarf events (SnarfEvent), the reading of one
// range body. A snarf source must also be a DownloadSource: that is the source
// its events carry.

#include "kelvra/event/EventSource.h"

namespace kelvra::event {

class SnarfSource : public virtual EventSource {
public:
    ~SnarfSource() override = default;

protected:
    SnarfSource() = default;
    SnarfSource(const SnarfSource&) = default;
    SnarfSource& operator=(const SnarfSource&) = default;
};

}  // namespace kelvra::event
