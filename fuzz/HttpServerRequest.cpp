// Raw request bytes through the server's request path: head parsing, URI
// forms, query parameters, bodies of every framing, pipelining, the context
// chain, the static resource handler and the response framing. The bytes
// arrive on one end of a socket pair; the answers are drained from it.
// Checks: no crash, every answer starts with a status line.

#include "FuzzSupport.h"
#include "httpserver/AbstractHttpHandler.h"
#include "httpserver/HttpConnection.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "httpserver/HttpServer.h"
#include "httpserver/NotFoundHandler.h"
#include "httpserver/ResourceHandler.h"
#include "platform/Logging.h"

#include <log4cxx/level.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Reads the body, echoes its length and the parameters it saw.
class EchoHandler : public httpserver::AbstractHttpHandler {
public:
    void handle(const std::string& path, const std::string&, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override {
        if (path.rfind("/echo", 0) != 0) return;
        uint8_t buf[4096];
        int64_t total = 0;
        int32_t n;
        while ((n = request.getInputStream().read(buf, 0, sizeof buf)) > 0) total += n;
        std::string text = std::to_string(total) + " " + request.getHost() + " " + request.getDecodedPath();
        for (const auto& p : request.getParameters()) text += " " + p.first + "=" + p.second;
        response.getOutputStream().write(text);
        request.setHandled(true);
    }
};

httpserver::HttpServer& server() {
    static auto* s = [] {
        platform::Logging::configureConsole(log4cxx::Level::getError());
        auto* server = new httpserver::HttpServer();
        auto root = std::make_shared<httpserver::HttpContext>("/");
        root->setResourceBase("resource:/static");
        root->addHandler(std::make_shared<EchoHandler>());
        root->addHandler(std::make_shared<httpserver::ResourceHandler>());
        auto prot = std::make_shared<httpserver::HttpContext>("/protected");
        prot->addHandler(std::make_shared<httpserver::NotFoundHandler>());
        server->addContext(root);
        server->addContext(prot);
        return server;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    std::string answers;
    std::thread client([&] {
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::send(fds[1], data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::shutdown(fds[1], SHUT_WR);
    });
    std::thread drain([&] {
        char buf[8192];
        ssize_t n;
        while ((n = ::recv(fds[1], buf, sizeof buf, 0)) > 0) answers.append(buf, static_cast<size_t>(n));
    });
    {
        httpserver::HttpConnection connection(fds[0], {}, 0, {}, 0, server().getWakeFd(), 200);
        server().serveConnection(connection);
    }  // closes fds[0], ending the drain
    client.join();
    drain.join();
    ::close(fds[1]);
    fuzzsupport::check(answers.empty() || answers.rfind("HTTP/1.", 0) == 0, "answer without a status line",
                       answers.substr(0, 40));
    return 0;
}
