#pragma once
// The engine program (build/engine/tandrix, TANDRIX_RUNNER) as the start
// tests run it: a static directory with the built-in auto-configuration
// template and request rules whose policy documents live at a loopback
// origin (tests never reach the network), a logging configuration on the
// error output, the program started in a child process, the waits for its
// log lines, and its end on SIGTERM.

#include "../httpserver/RawClient.h"
#include "platform/FileURLConnection.h"
#include "platform/InputStream.h"
#include "platform/URL.h"
#include "platform/URLConnection.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "support/TestOrigin.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace enginetest {

// The line a started engine logs last.
inline constexpr const char* STARTED = "Started Korvane 4.2.0";

inline std::string readResource(const std::string& url) {
    auto in = platform::URL(url).openConnection()->getInputStream();
    std::string bytes;
    uint8_t buf[4096];
    for (int32_t n; (n = in->read(buf, 0, sizeof buf)) > 0;) bytes.append(reinterpret_cast<char*>(buf), n);
    in->close();
    return bytes;
}

inline std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The answer to a request to the engine's port, read to the close.
inline std::string ask(int port, const std::string& method, const std::string& target) {
    httpservertest::RawClient client(port, "127.0.0.1");
    client.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return client.readAll();
}
inline std::string get(int port, const std::string& target) { return ask(port, "GET", target); }

// Writes home/static (tandrix.properties naming the policy documents at the
// origin, an empty gateway.properties, the built-in proxy.properties and
// proxy.pac) and home/console.properties (INFO and above to the error
// output, with loggerLines, "log4j.logger.NAME=LEVEL\n" lines, added).
// Returns the static directory's URL.
inline std::string writeStaticDir(const testsupport::TempDir& home, const testsupport::TestOrigin& origin,
                                  const std::string& loggerLines = {}) {
    std::string policies = origin.url("");
    while (!policies.empty() && policies.back() == '/') policies.pop_back();
    home.write("static/tandrix.properties", "tandrix.supplementalMirrorConfiguration=" + policies + "/mirror.xml\n" +
                                                "tandrix.gatewayConfiguration=" + policies + "/gateway.xml\n" +
                                                "tandrix.strategyConfiguration=" + policies + "/strategy.xml\n");
    home.write("static/gateway.properties", "");
    home.write("static/proxy.properties", readResource("resource:/static/proxy.properties"));
    home.write("static/proxy.pac", readResource("resource:/static/proxy.pac"));
    home.write("console.properties",
               "log4j.rootLogger=INFO, E\n" + loggerLines +
                   "log4j.appender.E=org.apache.log4j.ConsoleAppender\n"
                   "log4j.appender.E.Target=System.err\n"
                   "log4j.appender.E.layout=ThreadNamePatternLayout\n"
                   "log4j.appender.E.layout.ConversionPattern=%-5p [%t] %c{2} - %m%n\n");
    return platform::FileURLConnection::toUrlText(home.path() / "static", true);
}

// The -D argument that points the engine's logging at home/console.properties.
inline std::string consoleLogging(const testsupport::TempDir& home) {
    return "-Dlogging.configuration=" +
           platform::FileURLConnection::toUrlText(home.path() / "console.properties", false);
}

// The log file of an engine that logs with its default configuration.
inline std::filesystem::path defaultLog(const testsupport::TempDir& home) {
    return home.path() / ".korvane" / "korvane-log.txt";
}

// Runs the engine program in the child, a fresh process: leading -D
// arguments are its system properties.
[[noreturn]] inline void execEngine(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "tandrix");
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(TANDRIX_RUNNER, argv.data());
    std::perror("execv " TANDRIX_RUNNER);
    ::_exit(127);
}

// The engine program with the arguments, running in a child process.
inline std::unique_ptr<testsupport::ChildProcess> startEngine(std::vector<std::string> arguments) {
    return std::make_unique<testsupport::ChildProcess>([arguments] { execEngine(arguments); });
}

// Runs the engine program to its end (a start that fails, a command-line
// mode).
inline testsupport::ChildProcess::Result runEngine(std::vector<std::string> arguments,
                                                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return testsupport::ChildProcess::run([arguments] { execEngine(arguments); }, limit);
}

// Waits until the file holds the text (a log line of an engine that logs
// to its file).
inline bool waitForFileText(const std::filesystem::path& file, const std::string& text,
                            std::chrono::milliseconds limit) {
    return testsupport::eventually([&] { return readFile(file).find(text) != std::string::npos; }, limit);
}

// Ends the engine with SIGTERM and collects its output and status.
inline testsupport::ChildProcess::Result stopEngine(testsupport::ChildProcess& engine,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    engine.signal(SIGTERM);
    return engine.wait(limit);
}

}  // namespace enginetest
