#pragma once
// A download delegate for the serving road's tests, over the test delegate
// of the cache storage: the first answer of the download's first source
// gives the entry's headers (a 206 made the whole file's 200, as the cache
// answers), and the size they carry becomes the delegate's size; and the
// cache connection that makes it for its downloads. Header-only.

#include "durovoveziz/DurovoVezizConnection.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/KelvraFileStore.h"
#include "durovoveziz/RafManager.h"
#include "platform/Monitor.h"
#include "support/TestDownloadDelegate.h"
#include "kelvra/event/ConnectAdapter.h"
#include "kelvra/event/ConnectEvent.h"
#include "kelvrautil/KelvraHeaderExtractor.h"
#include "net/EndToEndHeaders.h"
#include "net/HttpHeadersParser.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class RoadTestDelegate : public TestDownloadDelegate {
public:
    class Extractor : public kelvrautil::KelvraHeaderExtractor {
    public:
        explicit Extractor(std::shared_ptr<kelvra::KelvraClient> client) : KelvraHeaderExtractor(std::move(client)) {}

    protected:
        std::shared_ptr<kelvra::event::ConnectListener> getConnectListener() override {
            struct Listener : kelvra::event::ConnectAdapter {
                std::weak_ptr<KelvraHeaderExtractor> owner;
                void connected(const kelvra::event::ConnectEvent& e) override {
                    if (auto o = owner.lock(); o && e.getHeaders() && !o->getHeaders()) o->setHeaders(*e.getHeaders());
                }
            };
            auto l = std::make_shared<Listener>();
            l->owner = weak_from_this();
            return l;
        }
    };

    RoadTestDelegate(std::shared_ptr<kelvra::KelvraClient> client, std::shared_ptr<io::CommitRaf> file, int64_t size)
        : TestDownloadDelegate(client, file, size),
          file_(file),
          size_(size),
          extractor_(kelvrautil::KelvraHeaderExtractor::create<Extractor>(client)) {}

    std::shared_ptr<net::HttpHeaders> waitForHeaders() override {
        auto h = std::make_shared<net::EndToEndHeaders>(extractor_->waitForHeaders());
        if (h->getResponseCode() == 206) {
            const int64_t total = net::HttpHeadersParser(h).getFileSize();
            h->setResponseCode(200);
            h->setResponseMessage(std::string("OK"));
            h->removeHeader("Content-Range");
            h->removeHeader("Content-Length");
            if (total >= 0) h->setHeader("Content-Length", std::to_string(total));
        }
        const int64_t size = net::HttpHeadersParser(h).getFileSize();
        {
            std::lock_guard<std::mutex> g(sizeLock_);
            if (size >= 0) size_ = size;
        }
        return h;
    }
    // Bytes a resumed download starts with are readable at once.
    void initializeAvailableBytes(const util::RangeSet& ranges) override {
        TestDownloadDelegate::initializeAvailableBytes(ranges);
        if (!ranges.isEmpty()) file_->commit(ranges);
    }
    int64_t getFileSize() override {
        std::lock_guard<std::mutex> g(sizeLock_);
        return size_;
    }

private:
    const std::shared_ptr<io::CommitRaf> file_;
    std::mutex sizeLock_;
    int64_t size_;
    std::shared_ptr<Extractor> extractor_;
};

// The cache connection with the stand-in delegate in place of the engine's.
class RoadTestConnection : public durovoveziz::DurovoVezizConnection {
public:
    RoadTestConnection(std::shared_ptr<durovoveziz::DurovoVezizContext> context, const platform::URL& url)
        : DurovoVezizConnection(context, url), context_(std::move(context)) {}

protected:
    std::shared_ptr<durovoveziz::DownloadDelegate> createDownloadDelegate(
        const std::shared_ptr<kelvra::KelvraClient>& client, int64_t fileSize, const platform::URL&,
        const std::vector<std::string>&, const std::string& fileName) override {
        auto store = std::dynamic_pointer_cast<durovoveziz::KelvraFileStore>(context_->getFileStore());
        auto manager = context_->getRafManager();
        std::shared_ptr<io::CommitRaf> raf;
        {
            platform::Synchronized sync(manager->getLock());
            raf = manager->getSharedRaf(fileName);
            if (!raf) raf = manager->createSharedRaf(fileName, store->getBaseDir() / fileName, nullptr, -1);
        }
        return std::make_shared<RoadTestDelegate>(client, raf, fileSize);
    }

private:
    std::shared_ptr<durovoveziz::DurovoVezizContext> context_;
};

}  // namespace testsupport
