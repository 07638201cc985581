#pragma once
// Runs a peer tool (nginx, wrk, Squid, curl, aria2c) for a benchmark and waits
// for it: each argument is single-quoted, `env` entries (NAME=value) go in
// front. With `out`, the tool's standard output and error are appended there;
// without, they are dropped. The tool's exit status, or -1 when it could not
// be run or did not exit normally.

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace bench {

inline int run(const std::vector<std::string>& args, std::string* out = nullptr,
               const std::vector<std::string>& env = {}) {
    std::string command;
    for (const auto& e : env) command += e + " ";
    for (const auto& a : args) command += "'" + a + "' ";
    command += out ? "2>&1" : ">/dev/null 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        if (out) out->append(buf, n);
    const int rc = ::pclose(p);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Whether the shell finds the tool.
inline bool have(const char* tool) { return run({"sh", "-c", std::string("command -v ") + tool}) == 0; }

}  // namespace bench
