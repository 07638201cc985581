// The proxy and bypass texts of a settings record come from the user's
// settings (Backup keys, the desktop's GSettings) and from the engine. What
// the parsers accept writes back to a text that parses to the same value,
// and values read from GSettings (hosts, ports, ignore-host lists) either
// write to a text that reads back alike or are refused.
//
// Input: a first byte choosing the case, then texts separated by NUL bytes.

#include "FuzzSupport.h"
#include "proxytext.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const uint8_t* data, size_t size) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) parts.emplace_back();
        else parts.back() += static_cast<char>(data[i]);
    }
    return parts;
}

bool sameServers(const ProxyServers& a, const ProxyServers& b) {
    for (int i = 0; i < PROXY_SCHEMES; ++i) {
        const ProxyEndpoint& x = a.servers[i];
        const ProxyEndpoint& y = b.servers[i];
        bool xs = x.host && x.host[0], ys = y.host && y.host[0];
        if (xs != ys) return false;
        if (xs && (std::strcmp(x.host, y.host) != 0 || x.port != y.port)) return false;
    }
    return true;
}

void serversRoundTrip(const ProxyServers& servers, bool mustWrite) {
    char* text = proxyTextFormat(&servers);
    if (text == nullptr) {
        fuzzsupport::check(!mustWrite, "parsed servers cannot be written");
        return;
    }
    ProxyServers back;
    fuzzsupport::check(proxyTextParse(text, &back) == 1, "a written proxy text does not parse", text);
    fuzzsupport::check(sameServers(servers, back), "a proxy text does not read back alike", text);
    proxyServersFree(&back);
    std::free(text);
}

void hostsRoundTrip(const std::vector<std::string>& hosts) {
    std::vector<char*> list;
    for (const auto& h : hosts) list.push_back(const_cast<char*>(h.c_str()));
    char* text = bypassFormat(list.data(), list.size());
    if (text == nullptr) return;
    char** back = nullptr;
    size_t count = 0;
    fuzzsupport::check(bypassParse(text, &back, &count) == 1, "a written bypass text does not parse", text);
    size_t j = 0;
    for (const auto& h : hosts) {
        if (h.empty()) continue;
        fuzzsupport::check(j < count && h == back[j], "a bypass list does not read back alike", text);
        ++j;
    }
    fuzzsupport::check(j == count, "a bypass list gained hosts", text);
    bypassFree(back, count);
    std::free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0] % 3;
    auto parts = split(data + 1, size - 1);
    if (mode == 0) {
        // A proxy text and a bypass text as a record holds them.
        ProxyServers servers;
        if (proxyTextParse(parts[0].c_str(), &servers)) {
            serversRoundTrip(servers, true);
            proxyServersFree(&servers);
        }
        const std::string bypass = parts.size() > 1 ? parts[1] : parts[0];
        char** hosts = nullptr;
        size_t count = 0;
        if (bypassParse(bypass.c_str(), &hosts, &count)) {
            std::vector<std::string> list(hosts, hosts + count);
            char* text = bypassFormat(hosts, count);
            fuzzsupport::check(text != nullptr, "parsed bypass hosts cannot be written", bypass);
            std::free(text);
            hostsRoundTrip(list);
            bypassFree(hosts, count);
        }
    } else if (mode == 1) {
        // Four hosts and ports as GSettings holds them.
        ProxyServers servers{};
        for (int i = 0; i < PROXY_SCHEMES; ++i) {
            const std::string host = static_cast<size_t>(i) < parts.size() ? parts[i] : "";
            servers.servers[i].port = static_cast<int32_t>(host.size() * 2654435761u % 70000);
            servers.servers[i].host = strdup(host.c_str());
        }
        serversRoundTrip(servers, false);
        proxyServersFree(&servers);
    } else {
        // An ignore-hosts list as GSettings holds it.
        hostsRoundTrip(parts);
    }
    return 0;
}
