// Strategy patterns come from a remote policy document and land in the proxy
// auto-configuration script, which the browser runs. Arbitrary patterns are
// written into a template; every line the writer adds must be one whole
// "|| url.match(/.../)" test whose expression holds no bare "/" and no line
// terminator and opens no comment, and nothing of the template may change.
//
// Input: patterns separated by NUL bytes.

#include "FuzzSupport.h"
#include "tandrix/ProxyPacHandler.h"

#include <string>
#include <vector>

using tandrix::ProxyPacHandler;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> patterns;
    size_t start = 0;
    while (true) {
        size_t nul = text.find('\0', start);
        patterns.push_back(text.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    const std::string head = "if (false\n", tail = "\n) go();\n";
    const std::string script = ProxyPacHandler::buildScript(head + "@CUSTOM_ACCELERATOR_EXPRESSION@" + tail, 8001,
                                                            patterns, "korvane.example", "localhost");
    fuzzsupport::check(script.compare(0, head.size(), head) == 0, "template head changed");
    fuzzsupport::check(script.size() >= head.size() + tail.size() &&
                           script.compare(script.size() - tail.size(), tail.size(), tail) == 0,
                       "template tail changed");
    std::string added = script.substr(head.size(), script.size() - head.size() - tail.size());
    fuzzsupport::check(added.find('\r') == std::string::npos && added.find("\xE2\x80\xA8") == std::string::npos &&
                           added.find("\xE2\x80\xA9") == std::string::npos,
                       "line terminator written", added);
    size_t tests = 0;
    size_t at = 0;
    while (at < added.size()) {
        size_t nl = added.find('\n', at);
        fuzzsupport::check(nl != std::string::npos, "unterminated line", added);
        const std::string line = added.substr(at, nl - at);
        at = nl + 1;
        if (line.empty()) continue;
        const std::string open = "|| url.match(/", close = "/)";
        fuzzsupport::check(line.size() > open.size() + close.size() && line.compare(0, open.size(), open) == 0 &&
                               line.compare(line.size() - close.size(), close.size(), close) == 0,
                           "line is no test", line);
        const std::string expression = line.substr(open.size(), line.size() - open.size() - close.size());
        fuzzsupport::check(!expression.empty() && expression[0] != '*', "expression opens a comment", line);
        for (size_t i = 0; i < expression.size(); ++i) {
            if (expression[i] == '\\') {
                fuzzsupport::check(i + 1 < expression.size(), "lone backslash ends the expression", line);
                ++i;
            } else {
                fuzzsupport::check(expression[i] != '/', "bare slash in the expression", line);
            }
        }
        ++tests;
    }
    size_t accepted = 0;
    for (const auto& p : patterns)
        if (ProxyPacHandler::toScriptPattern(p)) ++accepted;
    fuzzsupport::check(tests == accepted, "tests written differ from the patterns taken");
    return 0;
}
