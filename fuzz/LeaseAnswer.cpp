// A gateway's answer to a lease request is outside input. Whatever its bytes
// and however the stream splits them into reads, the lease is the answer's
// first line (ended by LF, CR or CR LF, within the first 4 KiB) read as a
// decimal number, bounded by the duration asked for and one minute, or the
// failure "Unable to parse response: " + that line ("null" for an empty
// answer). The input's first byte sets the read size, the next eight the
// duration asked for.

#include "FuzzSupport.h"
#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "platform/Logging.h"
#include "tandrix/gateway/GatewayLeaseManager.h"

#include <log4cxx/level.h>

#include <algorithm>
#include <optional>
#include <string>

namespace {

using tandrix::gateway::GatewayLeaseManager;

class ChoppyInputStream : public platform::InputStream {
public:
    ChoppyInputStream(std::string bytes, size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override {
        if (pos_ == bytes_.size()) return -1;
        const size_t n = std::min({static_cast<size_t>(len), chunk_, bytes_.size() - pos_});
        std::copy_n(bytes_.data() + pos_, n, buf + off);
        pos_ += n;
        reads_ += n;
        return static_cast<int32_t>(n);
    }
    size_t bytesRead() const { return reads_; }

private:
    std::string bytes_;
    size_t chunk_;
    size_t pos_ = 0;
    size_t reads_ = 0;
};

std::optional<std::string> firstLine(const std::string& answer) {
    if (answer.empty()) return std::nullopt;
    const std::string head = answer.substr(0, GatewayLeaseManager::MAX_ANSWER_BYTES);
    const size_t end = head.find_first_of("\r\n");
    return end == std::string::npos ? head : head.substr(0, end);
}

std::optional<int64_t> decimal(const std::string& text) {
    if (text.empty()) return std::nullopt;
    size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    __int128 value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
        if (value > (static_cast<__int128>(INT64_MAX) + 1)) return std::nullopt;
    }
    if (text[0] == '-') value = -value;
    if (value > INT64_MAX || value < INT64_MIN) return std::nullopt;
    return static_cast<int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool configured = [] {
        platform::Logging::configureConsole(log4cxx::Level::getFatal());
        return true;
    }();
    (void)configured;
    fuzzsupport::Input input(data, size);
    const size_t chunk = 1 + input.byte() % 64;
    const int64_t requested = std::clamp<int64_t>(input.int64(), GatewayLeaseManager::MIN_LEASE,
                                                  GatewayLeaseManager::MAX_LEASE);
    const std::string answer(reinterpret_cast<const char*>(data) + std::min<size_t>(size, 9),
                             size - std::min<size_t>(size, 9));
    const auto line = firstLine(answer);
    const auto granted = line ? decimal(*line) : std::nullopt;
    ChoppyInputStream in(answer, chunk);
    try {
        const int64_t lease = GatewayLeaseManager::readLeaseAnswer(in, requested);
        fuzzsupport::check(granted.has_value(), "a lease only from a number");
        fuzzsupport::check(lease == std::max(std::min(requested, *granted), GatewayLeaseManager::MIN_LEASE),
                           "the lease within its bounds");
    } catch (const platform::IOException& e) {
        fuzzsupport::check(!granted.has_value(), "a number is a lease", e.getMessage());
        // The whole message: the line may hold NUL bytes, where what() ends.
        fuzzsupport::check(e.getMessage() == "Unable to parse response: " + line.value_or("null"), "failure message",
                           e.getMessage());
    }
    fuzzsupport::check(in.bytesRead() <= GatewayLeaseManager::MAX_ANSWER_BYTES, "at most 4 KiB read");
    return 0;
}
