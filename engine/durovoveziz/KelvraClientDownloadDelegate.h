#pragma once
// The delegate of the cache road: one multi-source download client writing
// into the shared cache file. Its response headers come from the client's
// first usable connection, laundered by a DurovoVezizHeaderExtractor; its
// good bytes are those the client's content verifier reports; a rate
// notifier announces the verified-byte rate to the context's UserNotifier
// (the attribute UserNotifier::ATTRIBUTE_KEY; none: nothing is announced).
//
// API (besides the base's):
//   create(client, fileSize, url, sourceUris, fileName, context)
//       sourceUris: the URI texts of the download's metadata sources;
//       registers the delegate's verification listener, the extractor's
//       listeners and the rate notifier on the client
//   waitForHeaders()   the extractor's headers, stored as the entry's (first
//                      headers win); ends with every end of the download, and
//                      within the header time-out (then the delegate closes
//                      and the wait fails with platform::IOException). Holds
//                      no monitor of the delegate while it waits.
//   download()         the client downloads into the shared cache file
//   schedule(range)    a flow of the client
//   finish(goal)       the goal replaces the download's unless that one is
//                      received already; then waits for the client's end
//                      (failures as I/O errors). Not on a dispatch thread.
//   getLock()          the client's lock
//   close()            ends the rate notifier (its last announcement), then
//                      closes the client unless it is closed; a second close
//                      does nothing, also while the first is still running.
//                      Not on a client dispatch thread.
//   setRequest, getNewBytes, cancel: no behaviour of their own here.
//
// Locks: the delegate's close lock, then its monitor, then the client's
// lock. The client's own close takes and releases the client's lock as it
// goes, so it is called without that lock held.

#include "durovoveziz/AbstractDownloadDelegate.h"
#include "kelvra/event/VerificationListener.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kelvra {
class KelvraClient;
}

namespace durovoveziz {

class DurovoVezizHeaderExtractor;
class DurovoVezizRateNotifier;

class KelvraClientDownloadDelegate : public AbstractDownloadDelegate, public kelvra::event::VerificationListener {
public:
    static std::shared_ptr<KelvraClientDownloadDelegate> create(std::shared_ptr<kelvra::KelvraClient> client,
                                                                int64_t fileSize, const platform::URL& url,
                                                                std::vector<std::string> sourceUris,
                                                                std::string fileName,
                                                                std::shared_ptr<DurovoVezizContext> context);
    ~KelvraClientDownloadDelegate() override;

    std::shared_ptr<net::HttpHeaders> waitForHeaders() override;
    // Also before anyone waited: the headers the extractor has are the
    // entry's as soon as they are there, so a download that ends before a
    // request asked for its headers still leaves its size behind.
    int64_t getFileSize() override;
    void download() override;
    void schedule(const util::Range& range) override;
    using AbstractDownloadDelegate::schedule;
    void finish(const std::optional<util::RangeSet>& goal) override;
    void close() override;
    void cancel() override {}
    platform::Monitor& getLock() override;
    std::shared_ptr<kelvra::verifier::HeaderVerifier> getHeaderVerifier() override;
    std::shared_ptr<kelvra::verifier::ContentVerifier> getContentVerifier() override;
    void addDownloadListener(const std::shared_ptr<kelvra::event::DownloadListener>& listener) override;
    void removeDownloadListener(const std::shared_ptr<kelvra::event::DownloadListener>& listener) override;
    void addVerificationListener(const std::shared_ptr<kelvra::event::VerificationListener>& listener);

    void bytesVerified(const kelvra::event::VerificationEvent& e) override;
    void bytesCorrupted(const kelvra::event::VerificationEvent&) override {}
    void verificationCompleted(const kelvra::event::VerificationEvent& e) override;
    void verificationFailed(const kelvra::event::VerificationEvent& e) override;
    void verificationCanceled(const kelvra::event::VerificationEvent& e) override;
    void verificationStalled(const kelvra::event::VerificationEvent&) override {}

    const std::shared_ptr<kelvra::KelvraClient>& getKelvraClient() const { return client_; }
    const std::shared_ptr<DurovoVezizHeaderExtractor>& getExtractor() const { return extractor_; }
    const std::shared_ptr<DurovoVezizRateNotifier>& getRateNotifier() const { return rateNotifier_; }

protected:
    std::shared_ptr<platform::InputStream> getInputStream() override;

private:
    class VerificationForwarder;

    KelvraClientDownloadDelegate(std::shared_ptr<kelvra::KelvraClient> client, int64_t fileSize,
                                 const platform::URL& url, std::string fileName,
                                 std::shared_ptr<DurovoVezizContext> context);
    void listen(std::vector<std::string> sourceUris);
    // Stores the extractor's headers when it has them and none are stored.
    void takeExtractedHeaders();
    void stopVerificationEvents();

    const std::shared_ptr<kelvra::KelvraClient> client_;
    std::shared_ptr<DurovoVezizHeaderExtractor> extractor_;
    std::shared_ptr<DurovoVezizRateNotifier> rateNotifier_;
    // The client's dispatch holds this forwarder, which holds the delegate
    // only weakly, so a delegate never keeps itself alive through its client.
    std::shared_ptr<VerificationForwarder> forwarder_;
    std::mutex forwarderLock_;  // guards forwarderRegistered_
    bool forwarderRegistered_ = false;
    std::mutex closeLock_;  // one close at a time
};

}  // namespace durovoveziz
