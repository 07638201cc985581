// The embedded HTTP server's static files beside nginx's, on the loopback
// interface: wrk -t4 -c32 with keep-alive against a 1 KiB and a 1 MiB file,
// each server in turn for several rounds; then the 1 KiB figure again while
// 64 slow downloads (clients that read nothing) hold connections open.
// Prints the medians and the ratios engine/nginx.
//
//   bench_HttpServerBench [--rounds N] [--seconds S]
//
// Needs wrk and nginx (scripts/setup --bench-tools).

#include "PeerProcess.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpServer.h"
#include "httpserver/NotFoundHandler.h"
#include "httpserver/ResourceHandler.h"
#include "platform/FileURLConnection.h"
#include "support/FreePort.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// What one wrk run reported. A value stays 0 when wrk could not be started or did not print its
// line.
struct Figures {
    double requestsPerSecond = 0;
    double megabytesPerSecond = 0;
};

using testsupport::freePort;

// Turns wrk's transfer figure into megabytes, in steps of 1024: "1.25GB" gives 1280 and "512.00KB"
// gives 0.5. atof skips leading blanks and stops at the unit; a figure with none of the three
// units counts as bytes.
double unitValue(const std::string& text) {
    double v = std::atof(text.c_str());
    if (text.find("GB") != std::string::npos) return v * 1024;
    if (text.find("MB") != std::string::npos) return v;
    if (text.find("KB") != std::string::npos) return v / 1024;
    return v / (1024 * 1024);
}

// Runs wrk through the shell, blocks until it ends and picks the two summary lines out of its
// output. Other lines, error messages included, are read and dropped.
Figures runWrk(const std::string& url, int seconds) {
    std::string command = "wrk -t4 -c32 -d" + std::to_string(seconds) + "s " + url + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    Figures f;
    if (!p) return f;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string l = line;
        // 13 is the length of "Requests/sec:" and also of "Transfer/sec:", so the number follows
        // directly.
        if (l.rfind("Requests/sec:", 0) == 0) f.requestsPerSecond = std::atof(l.c_str() + 13);
        if (l.rfind("Transfer/sec:", 0) == 0) f.megabytesPerSecond = unitValue(l.substr(13));
    }
    ::pclose(p);
    return f;
}

// Returns 0 for no values, which happens with zero rounds. With an even count it takes the upper
// middle value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Writes a configuration that keeps nginx's pid file, logs and temporary files below dir, so it
// needs no system directories and goes away with dir. "daemon off" keeps nginx in the process that
// was started instead of detaching, and the high keepalive_requests stops it from closing wrk's
// connections after a smaller number of requests.
std::unique_ptr<bench::PeerProcess> startNginx(const std::filesystem::path& dir, int port) {
    std::filesystem::create_directories(dir / "logs");
    std::filesystem::create_directories(dir / "tmp");
    std::ofstream conf(dir / "nginx.conf");
    conf << "worker_processes 4;\ndaemon off;\npid " << (dir / "nginx.pid").string() << ";\nerror_log "
         << (dir / "logs/error.log").string() << " warn;\nevents { worker_connections 4096; }\nhttp {\n"
         << "  access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;\n"
         << "  client_body_temp_path " << (dir / "tmp").string() << ";\n  proxy_temp_path " << (dir / "tmp").string()
         << ";\n  fastcgi_temp_path " << (dir / "tmp").string() << ";\n  uwsgi_temp_path " << (dir / "tmp").string()
         << ";\n  scgi_temp_path " << (dir / "tmp").string() << ";\n"
         << "  server { listen 127.0.0.1:" << port << "; root " << (dir / "www").string() << "; }\n}\n";
    // Closing writes out the buffered text; nginx must find the whole configuration when it starts
    // on the next line.
    conf.close();
    return bench::PeerProcess::start({"nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string() + "/"},
                                     (dir / "logs" / "stderr.log").string());
}

// Connections that ask for the large file and never read: their workers sit
// in a blocked write.
std::vector<int> openSlowDownloads(int port, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // A small receive buffer, set before connecting, fills after a few kilobytes, so the 1 MiB
        // answer soon has nowhere to go.
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A connection that fails is closed and left out, so the result may hold fewer than count
        // descriptors.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
            ::close(fd);
            continue;
        }
        const char* request = "GET /file1m HTTP/1.1\r\nHost: x\r\n\r\n";
        [[maybe_unused]] auto n = ::send(fd, request, std::strlen(request), MSG_NOSIGNAL);
        // The caller owns the descriptors. The downloads stay pending only until it closes them.
        fds.push_back(fd);
    }
    return fds;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3, seconds = 4;
    // An option counts only when a value follows it, and ++i steps over that value. Other
    // arguments are ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[++i]);
        else if (std::string(argv[i]) == "--seconds") seconds = std::atoi(argv[++i]);
    }
    auto dir = std::filesystem::temp_directory_path() / ("httpserver-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "www");
    // Both servers serve these same two files from www, 1024 bytes and 1 MiB.
    std::ofstream(dir / "www/file1k") << std::string(1024, 'k');
    std::ofstream(dir / "www/file1m") << std::string(1 << 20, 'm');

    httpserver::HttpServer server;
    const int enginePort = freePort();
    server.addListener(boost::asio::ip::make_address("127.0.0.1"), enginePort);
    auto root = std::make_shared<httpserver::HttpContext>("/");
    root->setResourceBase(platform::FileURLConnection::toUrlText(dir / "www", true));
    root->addHandler(std::make_shared<httpserver::ResourceHandler>());
    root->addHandler(std::make_shared<httpserver::NotFoundHandler>());
    server.addContext(root);
    server.start();

    const int nginxPort = freePort();
    auto nginx = startNginx(dir, nginxPort);
    // Measuring has to wait until nginx accepts connections, or the first wrk run would meet a
    // closed port.
    if (!nginx->waitForPort(nginxPort)) {
        std::fprintf(stderr, "nginx did not start (scripts/setup --bench-tools)\n");
        return 1;
    }
    auto base = [](int port) { return "http://127.0.0.1:" + std::to_string(port); };
    std::printf("%-28s %12s %12s %12s %12s %8s %8s\n", "case", "engine req/s", "nginx req/s", "engine MB/s",
                "nginx MB/s", "req x", "MB/s x");
    for (const char* file : {"/file1k", "/file1m"}) {
        std::vector<double> er, nr, em, nm;
        for (int r = 0; r < rounds; ++r) {
            // The two servers take turns within each round, so a slow change of load on the
            // machine falls on both.
            auto e = runWrk(base(enginePort) + file, seconds);
            auto n = runWrk(base(nginxPort) + file, seconds);
            er.push_back(e.requestsPerSecond);
            em.push_back(e.megabytesPerSecond);
            nr.push_back(n.requestsPerSecond);
            nm.push_back(n.megabytesPerSecond);
        }
        // The last two columns divide the medians, engine by nginx, so above 1 the engine is
        // faster: 60000 against 50000 requests per second prints 1.20.
        std::printf("%-28s %12.0f %12.0f %12.1f %12.1f %8.2f %8.2f\n", file, median(er), median(nr), median(em),
                    median(nm), median(er) / median(nr), median(em) / median(nm));
    }
    {
        // Both sets are opened before either server is measured and stay open throughout, so each
        // run carries the same background.
        auto slowEngine = openSlowDownloads(enginePort, 64);
        auto slowNginx = openSlowDownloads(nginxPort, 64);
        // Gives both servers time to accept the connections and fill the socket buffers before the
        // first run.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<double> er, nr;
        for (int r = 0; r < rounds; ++r) {
            er.push_back(runWrk(base(enginePort) + "/file1k", seconds).requestsPerSecond);
            nr.push_back(runWrk(base(nginxPort) + "/file1k", seconds).requestsPerSecond);
        }
        std::printf("%-28s %12.0f %12.0f %12s %12s %8.2f\n", "/file1k, 64 slow open", median(er), median(nr), "-",
                    "-", median(er) / median(nr));
        // Asked while the slow clients are still connected, so it shows whether the engine kept
        // them. The second number counts the connections that succeeded, which can be below 64.
        std::printf("engine connections open during the slow run: %d of %zu slow\n", server.getConnectionCount(),
                    slowEngine.size());
        for (int fd : slowEngine) ::close(fd);
        for (int fd : slowNginx) ::close(fd);
    }
    // Both servers stop before the directory with their files and nginx's logs is removed.
    nginx->stop();
    server.stop();
    std::filesystem::remove_all(dir);
    return 0;
}
