// Runs the test origin server stand-alone, for trying clients by hand and for
// benchmarks against other tools:
//   testorigin [--address 127.0.0.1] [--non-loopback] [--port 0] [--tls]
//              [--size BYTES] [--file PATH] [--rate BYTES_PER_SECOND]
//              [--seconds N]
//              [--header-drip MS] [--interim N] [--interim-interval MS]
//              [--redirect-to-port PORT] [--misbehave MODE]
//              [--last-modified DATE] [--header "NAME: VALUE"]...
// It serves /data (BYTES of generated content, default 1 MiB, or the file),
// with Last-Modified DATE and the further headers when given, and prints its
// URL; it stops after N seconds (default 60). An address that is not
// loopback needs --non-loopback as well.
// Misbehaviour of the header phase, for every answer about /data:
//   --header-drip MS       the header block goes out a byte every MS ms
//   --interim N            N "102 Processing" answers first (-1: without end),
//   --interim-interval MS  MS ms apart
// and /redirect answers with a redirect to http://127.0.0.1:PORT/data
// (--redirect-to-port), another service on this machine.
// With --misbehave MODE (IgnoreRangeChunked, IgnoreRangeUntilClose,
// WrongLength, HugeChunk, EncodedRange) range requests for /data are
// answered as such a broken mirror would.
#include "support/TestOrigin.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    testsupport::TestOrigin::Options options;
    int64_t size = 1 << 20;
    int64_t rate = 0;
    int64_t seconds = 60;
    std::string file;
    testsupport::Faults headerFaults;
    int redirectPort = 0;
    testsupport::Misbehaviour misbehaviour = testsupport::Misbehaviour::None;
    std::optional<std::string> lastModified;
    testsupport::HeaderList headers;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << a << "\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--address") {
            options.address = next();
        } else if (a == "--port") {
            options.port = static_cast<uint16_t>(std::stoi(next()));
        } else if (a == "--tls") {
            options.tls = true;
        } else if (a == "--size") {
            size = std::stoll(next());
        } else if (a == "--file") {
            file = next();
        } else if (a == "--rate") {
            rate = std::stoll(next());
        } else if (a == "--seconds") {
            seconds = std::stoll(next());
        } else if (a == "--non-loopback") {
            options.allowNonLoopback = true;
        } else if (a == "--header-drip") {
            headerFaults.headerByteInterval = std::chrono::milliseconds(std::stoll(next()));
        } else if (a == "--interim") {
            headerFaults.interimResponses = std::stoi(next());
        } else if (a == "--interim-interval") {
            headerFaults.interimInterval = std::chrono::milliseconds(std::stoll(next()));
        } else if (a == "--redirect-to-port") {
            redirectPort = std::stoi(next());
            if (redirectPort <= 0 || redirectPort > 65535) {
                std::cerr << "--redirect-to-port needs a port number\n";
                return 2;
            }
        } else if (a == "--last-modified") {
            lastModified = next();
        } else if (a == "--header") {
            const std::string line = next();
            const size_t colon = line.find(':');
            if (colon == std::string::npos || colon == 0) {
                std::cerr << "--header needs NAME: VALUE\n";
                return 2;
            }
            const size_t value = line.find_first_not_of(' ', colon + 1);
            headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
        } else if (a == "--misbehave") {
            const std::string mode = next();
            bool known = false;
            for (auto m : {testsupport::Misbehaviour::None, testsupport::Misbehaviour::IgnoreRangeChunked,
                           testsupport::Misbehaviour::IgnoreRangeUntilClose, testsupport::Misbehaviour::WrongLength,
                           testsupport::Misbehaviour::HugeChunk, testsupport::Misbehaviour::EncodedRange}) {
                if (mode == testsupport::nameOf(m)) {
                    misbehaviour = m;
                    known = true;
                }
            }
            if (!known) {
                std::cerr << "testorigin: unknown --misbehave mode: " << mode << "\n";
                return 2;
            }
        } else {
            std::cerr << "usage: testorigin [--address A] [--non-loopback] [--port P] [--tls] [--size BYTES]"
                         " [--file PATH] [--rate BYTES_PER_SECOND] [--seconds N] [--header-drip MS]"
                         " [--interim N] [--interim-interval MS] [--redirect-to-port PORT] [--misbehave MODE]"
                         " [--last-modified DATE] [--header \"NAME: VALUE\"]...\n";
            return a == "--help" ? 0 : 2;
        }
    }
    std::unique_ptr<testsupport::TestOrigin> started;
    try {
        started = std::make_unique<testsupport::TestOrigin>(options);
    } catch (const std::exception& e) {
        std::cerr << "testorigin: " << e.what() << "\n";
        return 2;
    }
    testsupport::TestOrigin& origin = *started;
    std::string content;
    if (file.empty()) {
        content.resize(static_cast<size_t>(size));
        for (size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>('a' + k % 26);
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::cerr << "testorigin: cannot read " << file << "\n";
            return 2;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        content = ss.str();
    }
    testsupport::OriginResource data = testsupport::OriginResource::of(std::move(content));
    data.faults = headerFaults;
    data.misbehaviour = misbehaviour;
    data.lastModified = lastModified;
    data.headers = headers;
    origin.put("/data", std::move(data));
    if (redirectPort > 0) origin.redirectToPort("/redirect", static_cast<uint16_t>(redirectPort), "/data");
    if (rate > 0) origin.setServerRate(rate);
    std::cout << origin.url("/data") << std::endl;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    origin.stop();
    std::cout << origin.requestCount() << " requests" << std::endl;
    return 0;
}
