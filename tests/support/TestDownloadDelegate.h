#pragma once
// A download delegate for the cache's tests, over a real download client
// that writes into a shared cache file: reader streams over the shared file
// are counted by a stream tracker on a dispatch of the delegate's own (so
// their events still arrive after the client has closed), download listeners
// go to the client. Header-only: only tests that link the cache include it.
//
// waitForHeaders is not offered (nothing in the cache storage asks it).

#include "durovoveziz/DownloadDelegate.h"
#include "io/AccessListener.h"
#include "io/CommitRaf.h"
#include "io/InputStreamTracker.h"
#include "io/RafInputStream.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/KelvraDispatch.h"
#include "kelvra/event/DownloadAdapter.h"
#include "kelvra/event/DownloadListener.h"
#include "platform/Exception.h"
#include "platform/Monitor.h"
#include "platform/URL.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace testsupport {

class TestDownloadDelegate : public durovoveziz::DownloadDelegate {
public:
    // fileSize: what getFileSize answers (-1 unknown), as the delegate of
    // the cache connection learns it from the first response.
    TestDownloadDelegate(std::shared_ptr<kelvra::KelvraClient> client, std::shared_ptr<io::CommitRaf> file,
                         int64_t fileSize)
        : client_(std::move(client)),
          file_(std::move(file)),
          dispatch_(std::make_shared<kelvra::KelvraDispatch>()),
          tracker_(std::make_shared<io::InputStreamTracker>(dispatch_)),
          fileSize_(fileSize),
          ends_(std::make_shared<Ends>()) {
        // Registered before any listener of the cache, so it hears the end
        // first.
        client_->addDownloadListener(ends_);
    }

    std::shared_ptr<net::HttpHeaders> waitForHeaders() override {
        throw platform::UnsupportedOperationException("waitForHeaders");
    }
    void setRequest(const std::shared_ptr<const net::HttpHeaders>&) override {}
    void schedule(const util::RangeSet& ranges) override { client_->schedule(ranges); }
    void schedule(const util::Range& range) override { client_->schedule(range); }
    const platform::URL& getUrl() const override { return url_; }
    std::shared_ptr<io::CommitRaf> getRaf() override { return file_; }
    util::RangeSet getNewBytes() override { return getAvailableBytes(); }
    std::shared_ptr<kelvra::verifier::HeaderVerifier> getHeaderVerifier() override { return nullptr; }
    void finish(const std::optional<util::RangeSet>&) override { client_->finishDownload(); }
    void cancel() override {}
    void addAvailableBytes(const util::Range&) override {}
    void addDownloadListener(const std::shared_ptr<kelvra::event::DownloadListener>& l) override {
        {
            platform::Synchronized sync(monitor_);
            if (std::find(downloadListeners_.begin(), downloadListeners_.end(), l) != downloadListeners_.end())
                throw platform::IllegalStateException("Listener already added");
            downloadListeners_.push_back(l);
        }
        client_->addDownloadListener(l);
    }
    void removeDownloadListener(const std::shared_ptr<kelvra::event::DownloadListener>& l) override {
        {
            platform::Synchronized sync(monitor_);
            auto it = std::find(downloadListeners_.begin(), downloadListeners_.end(), l);
            if (it == downloadListeners_.end()) throw platform::IllegalArgumentException("Listener not registered.");
            downloadListeners_.erase(it);
        }
        client_->removeDownloadListener(l);
    }
    void addAccessListener(const std::shared_ptr<io::AccessListener>& l) override { tracker_->addAccessListener(l); }
    void removeAccessListener(const std::shared_ptr<io::AccessListener>& l) override {
        tracker_->removeAccessListener(l);
    }
    std::shared_ptr<platform::InputStream> openStream() override {
        return tracker_->track(std::make_shared<io::RafInputStream>(file_));
    }
    void initializeAvailableBytes(const util::RangeSet& ranges) override {
        platform::Synchronized sync(monitor_);
        initial_ = ranges;
    }
    bool hasOpenStreams() override { return tracker_->hasOpenStreams(); }
    platform::Monitor& getLock() override { return client_->getLock(); }
    int64_t getFileSize() override {
        platform::Synchronized sync(monitor_);
        return fileSize_;
    }
    std::shared_ptr<kelvra::verifier::ContentVerifier> getContentVerifier() override { return nullptr; }
    // The shared file's committed bytes; once the download has completed,
    // every byte of the file, also those whose commit is still queued.
    util::RangeSet getAvailableBytes() override {
        util::RangeSet present = file_->getCommittedBytes();
        const int64_t size = getFileSize();
        if (ends_->completed && size > 0) present.add(int64_t{0}, size - 1);
        return present;
    }
    void download() override { client_->downloadOnDemand(file_); }
    void close() override {
        platform::Synchronized sync(monitor_);
        if (closed_) return;
        closed_ = true;
        ++closes;
        if (!client_->isClosed()) client_->close(false);
    }

    const std::shared_ptr<kelvra::KelvraClient>& getClient() const { return client_; }
    std::atomic<int> closes{0};

private:
    struct Ends : kelvra::event::DownloadAdapter {
        void downloadCompleted(const kelvra::event::DownloadEvent&) override { completed = true; }
        std::atomic<bool> completed{false};
    };

    platform::Monitor monitor_;
    const platform::URL url_{"http://127.0.0.1/"};
    const std::shared_ptr<kelvra::KelvraClient> client_;
    const std::shared_ptr<io::CommitRaf> file_;
    const std::shared_ptr<kelvra::KelvraDispatch> dispatch_;
    const std::shared_ptr<io::InputStreamTracker> tracker_;
    std::vector<std::shared_ptr<kelvra::event::DownloadListener>> downloadListeners_;
    util::RangeSet initial_;
    int64_t fileSize_;
    bool closed_ = false;
    const std::shared_ptr<Ends> ends_;
};

}  // namespace testsupport
