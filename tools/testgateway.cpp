// A gateway for trying engines by hand and for the checks between engines:
// it knows one file and answers for it as a metadata gateway does.
//   testgateway --file PATH --authority URL --policy PATH
//               [--address 127.0.0.1] [--non-loopback] [--port 0]
//               [--service-path /gw] [--first-bytes BYTES] [--seconds N]
// It serves
//   /gatewayServices/gatewayPolicy.xml   the policy document PATH as given
//   <service path>/<authority URL>       the gateway answer: the authority's
//                                        status and headers as a header
//                                        block, naming the file by its Tiger
//                                        tree URN and by the authority URL
//                                        itself (X-Content-URN), the tree
//                                        document (X-Thex-URI) and the first
//                                        BYTES of the file inline
//                                        (X-First-Bytes, Base32)
//   /tree.thex                           the file's tree document
// and 404 for anything else. It prints its base URL, then the two header
// lines with which an authority names the same tree ("X-Content-URN: ..."
// and "X-Thex-URI: ..."), then one line per request ("<method> <target>"),
// and stops after N seconds (default 120).
// An address that is not loopback needs --non-loopback as well.
#include "support/TestOrigin.h"
#include "support/ThexDocument.h"

#include "util/Base32.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "testgateway: cannot read " << path << "\n";
        std::exit(2);
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
    testsupport::TestOrigin::Options options;
    std::string file, authority, policy, servicePath = "/gw";
    int64_t firstBytes = 65536;
    int64_t seconds = 120;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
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
        } else if (a == "--non-loopback") {
            options.allowNonLoopback = true;
        } else if (a == "--file") {
            file = next();
        } else if (a == "--authority") {
            authority = next();
        } else if (a == "--policy") {
            policy = next();
        } else if (a == "--service-path") {
            servicePath = next();
        } else if (a == "--first-bytes") {
            firstBytes = std::stoll(next());
        } else if (a == "--seconds") {
            seconds = std::stoll(next());
        } else {
            std::cerr << "usage: testgateway --file PATH --authority URL --policy PATH [--address A] [--non-loopback]"
                         " [--port P] [--service-path /gw] [--first-bytes BYTES] [--seconds N]\n";
            return a == "--help" ? 0 : 2;
        }
    }
    if (file.empty() || authority.empty() || policy.empty() || firstBytes < 0) {
        std::cerr << "testgateway: --file, --authority and --policy are needed\n";
        return 2;
    }
    const std::string content = readFile(file);
    const std::string policyDocument = readFile(policy);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    const thexdoc::Document tree = thexdoc::document(bytes);
    const std::string root = util::Base32::encode(tree.root);

    std::unique_ptr<testsupport::TestOrigin> started;
    try {
        started = std::make_unique<testsupport::TestOrigin>(options);
    } catch (const std::exception& e) {
        std::cerr << "testgateway: " << e.what() << "\n";
        return 2;
    }
    testsupport::TestOrigin& gateway = *started;
    const size_t inline_ = std::min(content.size(), static_cast<size_t>(firstBytes));
    const std::string answer =
        "HTTP/1.1 200 OK\r\n"
        "Content-Length: " + std::to_string(content.size()) + "\r\n"
        "Content-Type: application/octet-stream\r\n"
        "Last-Modified: Sat, 26 Dec 2026 12:00:00 GMT\r\n"
        "X-Content-URN: urn:tree:tiger/:" + root + "\r\n"
        "X-Content-URN: " + authority + "\r\n"
        "X-Thex-URI: " + gateway.url("/tree.thex") + ";" + root + "\r\n"
        "X-First-Bytes: " + util::Base32::encode(std::vector<uint8_t>(bytes.begin(), bytes.begin() + inline_)) +
        "\r\n\r\n";
    const std::string asked = servicePath + "/" + authority;

    gateway.put("/tree.thex", testsupport::OriginResource::of(std::string(tree.bytes.begin(), tree.bytes.end())));
    gateway.put("/gatewayServices/gatewayPolicy.xml", testsupport::OriginResource::of(policyDocument, "text/xml"));
    std::mutex out;
    gateway.setHook([&](const testsupport::OriginRequest& r) -> std::optional<testsupport::OriginReply> {
        {
            std::lock_guard<std::mutex> lock(out);
            std::cout << r.method << " " << r.target << std::endl;
        }
        if (r.target == asked) return testsupport::OriginReply::withStatus(200, answer);
        return std::nullopt;
    });
    std::cout << gateway.url("/") << "\n"
              << "X-Content-URN: urn:tree:tiger/:" << root << "\n"
              << "X-Thex-URI: " << gateway.url("/tree.thex") << ";" << root << std::endl;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gateway.stop();
    return 0;
}
