// A gateway's name-to-locations answer is read from the network line by line.
// Whatever the bytes and however the stream splits them into reads, the
// locations reported are exactly the answer's lines (ended by LF, CR or
// CR LF) that are not comments, not empty, not over-long and well-formed URLs,
// in answer order.

#include "FuzzSupport.h"
#include "mesh/NameToLocationsDiscoverySource.h"
#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "platform/Logging.h"
#include "platform/URL.h"

#include <log4cxx/level.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Hands the answer out in reads of a size the input chooses.
class ChoppyInputStream : public platform::InputStream {
public:
    ChoppyInputStream(std::string bytes, size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override {
        if (pos_ == bytes_.size()) return -1;
        const size_t n = std::min({static_cast<size_t>(len), chunk_, bytes_.size() - pos_});
        std::copy_n(bytes_.data() + pos_, n, buf + off);
        pos_ += n;
        return static_cast<int32_t>(n);
    }

private:
    std::string bytes_;
    size_t chunk_;
    size_t pos_ = 0;
};

bool isUrl(const std::string& line) {
    try {
        platform::URL url(line);
        return true;
    } catch (const platform::MalformedURLException&) {
        return false;
    }
}

std::vector<std::string> expectedLocations(const std::string& answer) {
    std::vector<std::string> lines;
    std::string line;
    bool pending = false;
    for (size_t i = 0; i < answer.size(); ++i) {
        const char c = answer[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            pending = false;
            if (c == '\r' && i + 1 < answer.size() && answer[i + 1] == '\n') ++i;
        } else {
            line.push_back(c);
            pending = true;
        }
    }
    if (pending) lines.push_back(line);
    std::vector<std::string> locations;
    for (const std::string& l : lines) {
        if (l.empty() || l[0] == '#' || l.size() > mesh::NameToLocationsDiscoverySource::MAX_LINE_LENGTH) continue;
        if (isUrl(l)) locations.push_back(l);
    }
    return locations;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader logs every line at debug level; only warnings are of interest here.
    platform::Logging::configureConsole(log4cxx::Level::getWarn());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::Input input(data, size);
    const size_t chunk = 1 + input.byte() % 64;
    const std::string answer(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0);
    ChoppyInputStream in(answer, chunk);
    std::vector<std::string> reported;
    mesh::NameToLocationsDiscoverySource::readAnswer(in, [&](const std::string& l) { reported.push_back(l); });
    fuzzsupport::check(reported == expectedLocations(answer), "reported locations differ from the answer's lines");
    return 0;
}
