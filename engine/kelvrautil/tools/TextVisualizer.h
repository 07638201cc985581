#pragma once
// A running text record of one download on the standard output, for people
// who develop or tune the engine: every received kibibyte as the symbol of
// the source that delivered it, 50 to a line with progress and rate at the
// line's end, connections, stalls and failures as messages between the grid
// lines, and a closing summary (time, rate, overhead).
//
// API:
//   create(client[, summaryOnly])  attached to the client's client dispatch
//                                  at once; the standard output
//   create(client, summaryOnly, out, clock)
//                                  the same, writing to out (which must
//                                  outlive the visualizer) with a clock of
//                                  wall-clock milliseconds
//   detach()                       takes the listeners off the client unless
//                                  that happened already; any number of calls
//   isAttached()
//   getFileSize, getTotalReceived, getProgress
//
// The visualizer detaches itself after the summary, the failure line or the
// cancellation line. A host that ends a download some other way (closing the
// client before its end event) calls detach().
//
// Symbols: the n-th distinct source URL (from 0) gets SYMBOLS[n % 11]; an
// event without a URL shows "?".
//
// Threads: events arrive on the client dispatch's thread; every operation
// that reads or changes the fields or writes output holds the visualizer's
// own lock, so output blocks never interleave. Listener registrations are
// changed without that lock.
//
// Lifetime: the client dispatch holds the visualizer while it is attached;
// the visualizer holds the client only weakly, so an attached visualizer
// never keeps its client (and with it the dispatch) alive.

#include "kelvra/event/ConnectListener.h"
#include "kelvra/event/DownloadListener.h"
#include "kelvra/event/VerificationListener.h"
#include "kelvrautil/tools/Visualizer.h"
#include "util/RangeSet.h"
#include "util/RateCalculator.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelvra {
class KelvraClient;
}

namespace platform {
class URL;
}

namespace kelvrautil::tools {

class TextVisualizer : public Visualizer,
                       public kelvra::event::ConnectListener,
                       public kelvra::event::DownloadListener,
                       public kelvra::event::VerificationListener,
                       public std::enable_shared_from_this<TextVisualizer> {
public:
    // Wall-clock milliseconds.
    using Clock = std::function<int64_t()>;

    // The system properties that ask for visualizers ("true" in any letter
    // case turns one on).
    static constexpr const char* TEXT_PROPERTY = "com.ravazivadazizod.durovoveziz.visualizer.text";
    static constexpr const char* DUMP_HEADERS_PROPERTY = "kelvra.textvisualizer.dumpheaders";

    static constexpr const char* SYMBOLS = ".oO8-+_~=xv";
    static constexpr int32_t SYMBOL_COUNT = 11;
    static constexpr int32_t SYMBOLS_PER_LINE = 50;
    static constexpr int32_t SYMBOLS_PER_GROUP = 10;

    // A null client: platform::NullPointerException.
    static std::shared_ptr<TextVisualizer> create(const std::shared_ptr<kelvra::KelvraClient>& wrc,
                                                  bool summaryOnly = false);
    static std::shared_ptr<TextVisualizer> create(const std::shared_ptr<kelvra::KelvraClient>& wrc, bool summaryOnly,
                                                  std::ostream& out, Clock clock);

    // Whether the system property asks for a text visualizer on every new
    // download client.
    static bool isEnabled();

    ~TextVisualizer() override = default;
    TextVisualizer(const TextVisualizer&) = delete;
    TextVisualizer& operator=(const TextVisualizer&) = delete;

    void detach();
    bool isAttached() const { return attached_.load(); }

    int64_t getFileSize() const;
    int64_t getTotalReceived() const;
    util::RangeSet getProgress() const;

    // Decimal text of a number: the shortest digits that read back to the
    // same value of its precision, at least one digit after the point
    // ("12.5", "3.0"); magnitudes from 10^7 up and below 10^-3 as a mantissa
    // from 1 to 10, "E" and the exponent ("1.0E7", "2.5E-4"); "NaN",
    // "Infinity", "-Infinity".
    static std::string toDecimalText(float value);
    static std::string toDecimalText(double value);

    // The six-character label of the grid line that starts at kibibyte k:
    // k and "K" up to 5 digits, k / 1024 and "M" up to 8, else k / 1048576
    // and "G", the number right-aligned in five characters.
    static std::string lineLabel(int64_t k);

    void connected(const kelvra::event::ConnectEvent& e) override;
    void connectFailed(const kelvra::event::ConnectEvent& e) override;
    void connectCanceled(const kelvra::event::ConnectEvent& e) override;
    void connectStalled(const kelvra::event::ConnectEvent& e) override;

    void bytesReceived(const kelvra::event::DownloadEvent& e) override;
    void downloadCompleted(const kelvra::event::DownloadEvent& e) override;
    void downloadFailed(const kelvra::event::DownloadEvent& e) override;
    void downloadCanceled(const kelvra::event::DownloadEvent& e) override;
    void downloadStalled(const kelvra::event::DownloadEvent& e) override;

    void bytesVerified(const kelvra::event::VerificationEvent&) override {}
    void bytesCorrupted(const kelvra::event::VerificationEvent&) override {}
    void verificationCompleted(const kelvra::event::VerificationEvent&) override {}
    void verificationFailed(const kelvra::event::VerificationEvent&) override {}
    void verificationCanceled(const kelvra::event::VerificationEvent&) override {}
    void verificationStalled(const kelvra::event::VerificationEvent&) override {}

private:
    TextVisualizer(const std::shared_ptr<kelvra::KelvraClient>& wrc, bool summaryOnly, std::ostream& out,
                   Clock clock);

    void attach();
    // All of these run with lock_ held.
    std::string symbolFor(const std::optional<platform::URL>& url, bool announceAsLine);
    std::string printStuff(int64_t k);
    void printMessage(const std::optional<platform::URL>& url, const std::string& text);
    void printBlock(const std::string& symbol, const std::string& text);
    void fixCursor();
    void bytesReceived(const util::Range& r, const std::string& symbol);
    std::string percentField() const;
    std::string rateField(int64_t now);
    void print(const std::string& text);
    int64_t now() const { return clock_(); }
    void removeListeners();

    mutable std::mutex lock_;
    util::RangeSet progress_;
    std::map<std::string, std::string> symbols_;
    int64_t fileSize_ = -1;
    int64_t totalReceived_ = 0;
    int64_t startTime_ = 0;
    util::RateCalculator rc_;
    std::weak_ptr<kelvra::KelvraClient> wrc_;
    bool dumpHeaders_ = false;
    bool summaryOnly_ = false;
    std::ostream& out_;
    Clock clock_;
    std::atomic<bool> attached_{false};
};

}  // namespace kelvrautil::tools
