// Runs the test origin server stand-alone, for trying clients by hand and for
// benchmarks against other tools:
//   testorigin [--address 127.0.0.1] [--port 0] [--tls] [--size BYTES]
//              [--file PATH] [--rate BYTES_PER_SECOND] [--seconds N]
// It serves /data (BYTES of generated content, default 1 MiB, or the file)
// and prints its URL; it stops after N seconds (default 60).
#include "support/TestOrigin.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    testsupport::TestOrigin::Options options;
    int64_t size = 1 << 20;
    int64_t rate = 0;
    int64_t seconds = 60;
    std::string file;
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
        } else {
            std::cerr << "usage: testorigin [--address A] [--port P] [--tls] [--size BYTES] [--file PATH]"
                         " [--rate BYTES_PER_SECOND] [--seconds N]\n";
            return a == "--help" ? 0 : 2;
        }
    }
    testsupport::TestOrigin origin(options);
    if (file.empty()) {
        std::string content(static_cast<size_t>(size), '\0');
        for (size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>('a' + k % 26);
        origin.putContent("/data", std::move(content));
    } else {
        origin.putFile("/data", file);
    }
    if (rate > 0) origin.setServerRate(rate);
    std::cout << origin.url("/data") << std::endl;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    origin.stop();
    std::cout << origin.requestCount() << " requests" << std::endl;
    return 0;
}
