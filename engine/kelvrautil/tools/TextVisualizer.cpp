/*
 * Prints a running text picture of a download to a stream, one symbol per kibibyte received, the
 * symbol standing for the source URL, and a closing summary of time, rate and overhead. Instances
 * come from create, which registers them with the client; the handlers here ignore events once
 * attached_ is false. A handler takes lock_ and then calls the print helpers, which expect it held
 * and share the totals, the symbol table and the output column. A failed, canceled or completed
 * download prints its last text and then takes the listeners off.
 */
#include "kelvrautil/tools/TextVisualizer.h"

#include "kelvra/DefaultKelvraDownloader.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "net/HttpHeaders.h"
#include "net/HttpHeadersParser.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "platform/URL.h"
#include "util/Range.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <string_view>
#include <system_error>

namespace kelvrautil::tools {

namespace {

log4cxx::LoggerPtr logger() {
    static log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.kelvrautil.tools.TextVisualizer");
    return log;
}

const std::string RULE(75, '-');

int64_t wallClockMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Pads on the left only: a value wider than the field is kept whole and pushes the rest of the
// line right.
std::string rightAligned(int64_t value, size_t width) {
    std::string text = std::to_string(value);
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

std::string urlText(const std::optional<platform::URL>& url) { return url ? url->toString() : "null"; }

// An exception_ptr can only be read by rethrowing it. No error, or one not derived from
// std::exception, gives "null".
std::string messageOf(const std::exception_ptr& error) {
    if (!error) return "null";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "null";
    }
}

// Keeps the running total from wrapping: a positive addend that would overflow pins the sum at the
// int64 maximum.
int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<int64_t>::max() : 0;
    return sum;
}

template <typename T>
std::string decimalText(T value) {
    // NaN, infinities and zero have no useful digits and exponent to lay out, so they leave early.
    // Minus zero compares equal to 0, hence the sign bit test.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits in scientific form: "d.ddde+XX".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    const size_t e = text.find('e');
    std::string digits;
    // Collects the significant digits without the point: 1234.5 is written "1.2345e+03" and leaves
    // digits "12345" with exponent 3.
    for (char c : text.substr(0, e))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int exponent = 0;
    const auto exp = text.substr(e + 1);
    const char* first = exp.data();
    // from_chars accepts a leading minus but not a plus, so the plus is stepped over; otherwise
    // the exponent would stay 0.
    if (!exp.empty() && exp.front() == '+') ++first;
    std::from_chars(first, exp.data() + exp.size(), exponent);

    std::string out = negative ? "-" : "";
    const T magnitude = std::fabs(value);
    // Magnitudes from 0.001 up to but not including 10000000 are written plainly, the others as
    // d.dddE form: 10000000 becomes "1.0E7".
    if (magnitude >= static_cast<T>(1e-3) && magnitude < static_cast<T>(1e7)) {
        if (exponent >= 0) {
            const auto intDigits = static_cast<size_t>(exponent) + 1;
            // The integer part needs exponent + 1 digits. 100 has the single digit "1" and
            // exponent 2, so two zeros are appended to give "100.0"; 1234.5 is split after four
            // digits.
            if (digits.size() <= intDigits) {
                out += digits;
                out.append(intDigits - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, intDigits);
                out += '.';
                out += digits.substr(intDigits);
            }
        } else {
            // A negative exponent of n puts n - 1 zeros after the point: 0.05 has digit "5" and
            // exponent -2, giving "0.05".
            out += "0.";
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out += digits;
        }
    } else {
        out += digits.front();
        out += '.';
        out += digits.size() > 1 ? digits.substr(1) : "0";
        out += 'E';
        out += std::to_string(exponent);
    }
    return out;
}

}  // namespace

// --- construction and registration -------------------------------------------

TextVisualizer::TextVisualizer(const std::shared_ptr<kelvra::KelvraClient>& wrc, bool summaryOnly, std::ostream& out,
                               Clock clock)
    : rc_(util::RateCalculator::DEFAULT_INTERVAL_LENGTH, util::RateCalculator::DEFAULT_HISTORY_SIZE,
          util::RateCalculator::DEFAULT_HISTORY_WEIGHT),
      wrc_(wrc),
      dumpHeaders_(platform::SystemProperties::getBoolean(DUMP_HEADERS_PROPERTY, false)),
      summaryOnly_(summaryOnly),
      out_(out),
      clock_(clock ? std::move(clock) : Clock(wallClockMillis)) {
    // Elapsed time in the final summary counts from construction, which comes before any listener
    // is registered.
    startTime_ = now();
}

std::shared_ptr<TextVisualizer> TextVisualizer::create(const std::shared_ptr<kelvra::KelvraClient>& wrc,
                                                       bool summaryOnly) {
    // The empty clock makes the constructor fall back to wallClockMillis.
    return create(wrc, summaryOnly, std::cout, {});
}

std::shared_ptr<TextVisualizer> TextVisualizer::create(const std::shared_ptr<kelvra::KelvraClient>& wrc,
                                                       bool summaryOnly, std::ostream& out, Clock clock) {
    if (!wrc) throw platform::NullPointerException("client");
    std::shared_ptr<TextVisualizer> v(new TextVisualizer(wrc, summaryOnly, out, std::move(clock)));
    // Attaching has to wait until a shared_ptr owns the object, because attach calls
    // shared_from_this, which throws inside a constructor.
    v->attach();
    return v;
}

bool TextVisualizer::isEnabled() { return platform::SystemProperties::getBoolean(TEXT_PROPERTY, false); }

void TextVisualizer::attach() {
    auto client = wrc_.lock();
    // Marked first: an event may be delivered as soon as one listener is on.
    attached_.store(true);
    auto self = shared_from_this();
    // Registration is all or nothing: if a later add throws, the listeners already added are
    // removed in reverse order, attached_ goes back to false and the exception reaches the caller
    // of create.
    client->addConnectListener(self);
    try {
        client->addDownloadListener(self);
        try {
            client->addVerificationListener(self);
        } catch (...) {
            client->removeDownloadListener(self);
            throw;
        }
    } catch (...) {
        client->removeConnectListener(self);
        attached_.store(false);
        throw;
    }
}

void TextVisualizer::detach() {
    // The exchange lets just one caller do the removal, so a repeated or concurrent detach returns
    // at once.
    if (!attached_.exchange(false)) return;
    auto client = wrc_.lock();
    // A client already gone took its registrations with it.
    if (!client) return;
    // Keeps this object alive while the client drops its references to it. It also means detach
    // cannot be called from a destructor.
    auto self = shared_from_this();
    // Each removal has its own try block, so a failure with one listener is logged and the others
    // are still removed.
    const auto attempt = [](const char* kind, const std::function<void()>& remove) {
        try {
            remove();
        } catch (const std::exception& e) {
            LOG4CXX_WARN(logger(), "Could not remove the " << kind << " listener: " << platform::describe(e));
        }
    };
    attempt("connect", [&] { client->removeConnectListener(self); });
    attempt("download", [&] { client->removeDownloadListener(self); });
    attempt("verification", [&] { client->removeVerificationListener(self); });
}

void TextVisualizer::removeListeners() { detach(); }

// Gives -1 until a size has been learned. It takes lock_, which is not recursive, so code already
// holding the lock must read fileSize_ directly.
int64_t TextVisualizer::getFileSize() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fileSize_;
}

int64_t TextVisualizer::getTotalReceived() const {
    std::lock_guard<std::mutex> guard(lock_);
    return totalReceived_;
}

util::RangeSet TextVisualizer::getProgress() const {
    std::lock_guard<std::mutex> guard(lock_);
    return progress_;
}

// The two overloads keep the shortest digits of their own type: 0.1f gives "0.1", whereas widened
// to double first it would show a long tail of digits.
std::string TextVisualizer::toDecimalText(float value) { return decimalText(value); }
std::string TextVisualizer::toDecimalText(double value) { return decimalText(value); }

// --- output helpers (lock_ held) ---------------------------------------------

void TextVisualizer::print(const std::string& text) {
    if (text.empty()) return;
    out_ << text;
    out_.flush();
}

// Sources are told apart by URL text and take symbols in order of first appearance, starting over
// after SYMBOL_COUNT of them, so later sources can share a symbol. A new source is announced once;
// in summary mode it is recorded silently. A missing URL gives "?" and takes no place in the
// table.
std::string TextVisualizer::symbolFor(const std::optional<platform::URL>& url, bool announceAsLine) {
    if (!url) return "?";
    const std::string key = url->toString();
    if (const auto it = symbols_.find(key); it != symbols_.end()) return it->second;
    const std::string symbol(1, SYMBOLS[symbols_.size() % SYMBOL_COUNT]);
    symbols_.emplace(key, symbol);
    if (!summaryOnly_) print("\n       " + symbol + " -> " + key + (announceAsLine ? "\n" : ""));
    return symbol;
}

std::string TextVisualizer::percentField() const {
    if (fileSize_ < 0) return "[???%]";
    // A file of no bytes is complete as soon as its size is known.
    int64_t percent = 100;
    if (fileSize_ > 0) {
        // The 128-bit product keeps held * 100 from overflowing for huge sizes. Division
        // truncates, so 999 of 1000 bytes shows 99 and not 100.
        const auto held = static_cast<__int128>(progress_.size());
        percent = static_cast<int64_t>(held * 100 / fileSize_);
    }
    std::string field = "[";
    field += rightAligned(percent, 3);
    field += "%]";
    return field;
}

std::string TextVisualizer::rateField(int64_t now) {
    // The clock runs in milliseconds, so the rate is bytes per millisecond: 2048 of them become
    // 2000 KiB per second.
    const double kibPerSecond = rc_.getRate(now) * 1000.0 / 1024.0;
    int64_t shown = 0;
    if (std::isfinite(kibPerSecond) && kibPerSecond > 0) {
        // Converting a double beyond the int64 range is undefined, so values near 2^63 are clamped
        // first. NaN, infinite and negative rates show as 0.
        shown = kibPerSecond >= 9.2e18 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(kibPerSecond);
    }
    return rightAligned(shown, 5);
}

// Closes the grid line just filled with percentage and rate, then starts the next with its label.
// At k = 0 there is no earlier line, so only the newline and the label are written.
std::string TextVisualizer::printStuff(int64_t k) {
    std::string text;
    if (k != 0) text += "  " + percentField() + rateField(now()) + " KB/s";
    text += '\n';
    text += lineLabel(k);
    return text;
}

// Takes a count of kibibytes and changes unit when five digits no longer suffice: 99999 gives
// "99999K", 100000 gives "   97M". The result stays six characters wide up to 99999G, the width
// fixCursor assumes.
std::string TextVisualizer::lineLabel(int64_t k) {
    if (k < 100000) return rightAligned(k, 5) + "K";
    if (k < 100000000) return rightAligned(k / 1024, 5) + "M";
    return rightAligned(k / 1048576, 5) + "G";
}

// After a message has broken the grid, writes blanks for the label, the symbols already on the
// current line and their group gaps, so the next symbol lands in its old column. The spacing must
// match the loop in bytesReceived.
void TextVisualizer::fixCursor() {
    const int64_t onLine = (totalReceived_ / 1024) % SYMBOLS_PER_LINE;
    std::string text(6, ' ');
    for (int64_t j = 0; j < onLine; ++j) {
        if (j % SYMBOLS_PER_GROUP == 0) text += ' ';
        text += ' ';
    }
    print(text);
}

void TextVisualizer::printBlock(const std::string& symbol, const std::string& text) {
    print("\n\n[" + symbol + "] " + text + "\n");
    fixCursor();
}

void TextVisualizer::printMessage(const std::optional<platform::URL>& url, const std::string& text) {
    // Called in summary mode too, so the source still gets its place in the symbol table.
    const std::string symbol = symbolFor(url, true);
    if (!summaryOnly_) printBlock(symbol, text);
}

void TextVisualizer::bytesReceived(const util::Range& r, const std::string& symbol) {
    const int64_t size = r.size();
    // Progress and rate are updated before printing, because printStuff reads both for the line it
    // closes.
    progress_.add(r);
    rc_.update(static_cast<double>(size), now());
    const int64_t after = saturatingAdd(totalReceived_, size);
    if (!summaryOnly_) {
        std::string text;
        // Counts the kibibyte boundaries crossed by the running total, so partial kibibytes carry
        // over between events. With 1500 bytes before and 3000 arriving, i runs from 1 to 3 and
        // three symbols are printed.
        for (int64_t i = totalReceived_ / 1024, end = after / 1024; i < end; ++i) {
            if (i % SYMBOLS_PER_LINE == 0) text += printStuff(i);
            if (i % SYMBOLS_PER_GROUP == 0) text += ' ';
            text += symbol;
        }
        print(text);
    }
    // Stored last, since the loop above needs the old total as its start. Repeated bytes count
    // here again, which is what the overhead figure measures.
    totalReceived_ = after;
}

// --- connect events ----------------------------------------------------------

void TextVisualizer::connected(const kelvra::event::ConnectEvent& e) {
    if (!attached_.load()) return;
    const auto& url = e.getURL();
    const auto& headers = e.getHeaders();

    // Asked before taking the lock: the verifier belongs to the downloader.
    bool authoritative = false;
    // getFileSize takes and releases lock_ itself, so it has to be called before the guard below.
    // Once a size is known the verifier is not asked again.
    if (url && headers && getFileSize() == -1) {
        if (auto client = wrc_.lock()) {
            const auto& downloader = client->getDownloader();
            const auto hv = downloader ? downloader->getHeaderVerifier() : nullptr;
            authoritative = hv && hv->isAuthoritative(*url);
        }
    }

    std::optional<util::Range> range;
    int64_t declaredSize = -1;
    if (headers) {
        try {
            net::HttpHeadersParser parser(headers);
            // Only a source the verifier calls authoritative may set the file size; for others
            // declaredSize stays -1. A size read here is kept even if parsing the content range
            // then throws.
            if (authoritative) declaredSize = parser.getFileSize();
            range = parser.getContentRange();
        } catch (const std::exception& ex) {
            LOG4CXX_DEBUG(logger(), "Unreadable response headers: " << platform::describe(ex));
        }
    }
    const int32_t code = headers ? headers->getResponseCode() : -1;
    const std::string message = headers ? headers->getResponseMessage().value_or("null") : "null";

    std::lock_guard<std::mutex> guard(lock_);
    // Tested again under the lock because another connect event may have set the size meanwhile;
    // the first one stored stays.
    if (fileSize_ == -1 && declaredSize >= 0) fileSize_ = declaredSize;
    const std::string text = std::to_string(code) + " " + message + " range=" + (range ? range->toString() : "null") +
                             " rtt=" + std::to_string(e.getConnectTime());
    // No trailing newline is asked for, because printBlock opens with its own.
    const std::string symbol = symbolFor(url, false);
    if (summaryOnly_) return;
    printBlock(symbol, text);
    if (dumpHeaders_ && headers) {
        std::string dump = std::to_string(code) + " " + message + "\n";
        for (int32_t i = 0; headers->containsHeader(i); ++i) {
            dump += headers->getHeaderKey(i).value_or("null") + ": " + headers->getHeader(i).value_or("null") + "\n";
        }
        printBlock(symbol, dump);
    }
}

void TextVisualizer::connectFailed(const kelvra::event::ConnectEvent& e) {
    if (!attached_.load()) return;
    std::lock_guard<std::mutex> guard(lock_);
    printMessage(e.getURL(), "Connect Failed: " + messageOf(e.getException()) + ": " + urlText(e.getURL()));
}

void TextVisualizer::connectCanceled(const kelvra::event::ConnectEvent& e) {
    if (!attached_.load()) return;
    std::lock_guard<std::mutex> guard(lock_);
    printMessage(e.getURL(), "Connect Canceled: " + messageOf(e.getException()) + ": " + urlText(e.getURL()));
}

void TextVisualizer::connectStalled(const kelvra::event::ConnectEvent& e) {
    if (!attached_.load()) return;
    std::lock_guard<std::mutex> guard(lock_);
    printMessage(e.getURL(), "Connect Stall Detected - Slow network? : " + urlText(e.getURL()));
}

// --- download events ---------------------------------------------------------

void TextVisualizer::bytesReceived(const kelvra::event::DownloadEvent& e) {
    if (!attached_.load()) return;
    const auto& r = e.getRange();
    // Only bounded ranges of the file are ever received.
    if (!r || r->size() < 0) return;
    std::lock_guard<std::mutex> guard(lock_);
    const std::string symbol = symbolFor(e.getURL(), true);
    bytesReceived(*r, symbol);
}

void TextVisualizer::downloadStalled(const kelvra::event::DownloadEvent& e) {
    if (!attached_.load()) return;
    std::lock_guard<std::mutex> guard(lock_);
    printMessage(e.getURL(), "Download Stall Detected - Slow network? : " + urlText(e.getURL()));
}

void TextVisualizer::downloadFailed(const kelvra::event::DownloadEvent&) {
    if (!attached_.load()) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        print("\nDownload Failed\n");
    }
    // Runs after the inner block has released lock_, so the client is never called with it held.
    removeListeners();
}

void TextVisualizer::downloadCanceled(const kelvra::event::DownloadEvent&) {
    if (!attached_.load()) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        print("\nDownload Canceled.\n");
    }
    removeListeners();
}

void TextVisualizer::downloadCompleted(const kelvra::event::DownloadEvent&) {
    if (!attached_.load()) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A run of 2500 milliseconds prints as "2.5s".
        const float seconds = static_cast<float>(now() - startTime_) / 1000.0f;
        std::string text = "\n\n" + RULE + "\n";
        text += "Download Complete\n\n";
        text += "Time : " + toDecimalText(seconds) + "s\n";
        // Without a known size, rate and overhead are left out and only the time is reported.
        if (fileSize_ >= 0) {
            // A download that ends within the millisecond it began is rated
            // over one millisecond rather than divided by zero.
            const float rateSeconds = seconds > 0 ? seconds : 0.001f;
            // Based on the file size in whole kibibytes, not on the bytes received: 10240000 bytes
            // in 2.5 seconds gives "4000.0 KB/s", and a file under 1024 bytes gives 0.0.
            const float rate = static_cast<float>(fileSize_ / 1024) / rateSeconds;
            text += "Rate : " + toDecimalText(rate) + " KB/s\n";
            float overhead = 0.0f;
            if (fileSize_ > 0) {
                // The share received beyond the file size: 1500 bytes for a file of 1000 gives
                // 0.5.
                overhead = static_cast<float>(totalReceived_) / static_cast<float>(fileSize_) - 1.0f;
            } else if (totalReceived_ > 0) {
                // Every byte of an empty file's download was surplus.
                overhead = std::numeric_limits<float>::infinity();
            }
            text += "Overhead : " + std::to_string(totalReceived_) + "/" + std::to_string(fileSize_) + " = " +
                    toDecimalText(static_cast<double>(overhead)) + "\n";
        }
        text += RULE + "\n";
        print(text);
        // Without a grid there is no column to return to.
        if (!summaryOnly_) fixCursor();
    }
    removeListeners();
}

}  // namespace kelvrautil::tools
