#pragma once
// A DownloadListener that ignores every event; listeners that care about a
// few events extend it and override those. Only ever extended, hence the
// protected constructor.

#include "kelvra/event/DownloadListener.h"

namespace kelvra::event {

class DownloadAdapter : public DownloadListener {
public:
    void bytesReceived(const DownloadEvent&) override {}
    void downloadCompleted(const DownloadEvent&) override {}
    void downloadFailed(const DownloadEvent&) override {}
    void downloadCanceled(const DownloadEvent&) override {}
    void downloadStalled(const DownloadEvent&) override {}

protected:
    DownloadAdapter() = default;
};

}  // namespace kelvra::event
