#pragma once
// Hears a download: bytes arrived, the goal was received (completed), the
// download ended without its goal (failed), was stopped while running
// (canceled), or the engine reports it stalled.
//
// EVENTS lists the operations by name, in the order a dispatcher registers
// them; listenerMethods() binds each name to its operation (see
// util/ListenerMethods.h).

#include "kelvra/event/DownloadEvent.h"
#include "util/EventListener.h"
#include "util/ListenerMethods.h"

#include <string>
#include <vector>

namespace kelvra::event {

class DownloadListener : public virtual util::EventListener {
public:
    inline static const std::vector<std::string> EVENTS{"bytesReceived", "downloadCompleted", "downloadFailed",
                                                        "downloadCanceled", "downloadStalled"};

    virtual void bytesReceived(const DownloadEvent& e) = 0;
    virtual void downloadCompleted(const DownloadEvent& e) = 0;
    virtual void downloadFailed(const DownloadEvent& e) = 0;
    virtual void downloadCanceled(const DownloadEvent& e) = 0;
    virtual void downloadStalled(const DownloadEvent& e) = 0;

    static const util::ListenerMethods<DownloadListener>& listenerMethods();
};

}  // namespace kelvra::event
