// The native library's text forms and key files, below the GIO layer.
#include "proxytext.h"
#include "regstore.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// Expected and actual proxies in the shape the tables use: "host:port", or the host alone when the
// port is 0, and "" when no proxy is set. The defaulted comparison covers all four, so a server
// that lands in the wrong slot fails the case too.
struct Servers {
    std::string http, https, ftp, socks;
    bool operator==(const Servers&) const = default;
};

// A null host and an empty one both come out as "", so a case can't tell them apart. The host is
// copied without brackets, which is why "[::1]:3128" is expected as "::1:3128".
std::string endpoint(const ProxyEndpoint& e) {
    if (e.host == nullptr || e.host[0] == '\0') return "";
    return std::string(e.host) + (e.port > 0 ? ":" + std::to_string(e.port) : "");
}

// Gives nullopt for a refused text. An accepted one gets a further check on the way: it is written
// with proxyTextFormat and the result must parse again. That second check asks for acceptance, not
// for equal servers; equality is left to the tables.
std::optional<Servers> parse(const std::string& text) {
    ProxyServers servers;
    if (!proxyTextParse(text.c_str(), &servers)) return std::nullopt;
    // The strings are copied here because proxyServersFree below releases the hosts they come
    // from.
    Servers out{endpoint(servers.servers[PROXY_HTTP]), endpoint(servers.servers[PROXY_HTTPS]),
                endpoint(servers.servers[PROXY_FTP]), endpoint(servers.servers[PROXY_SOCKS])};
    char* back = proxyTextFormat(&servers);
    EXPECT_NE(back, nullptr) << "accepted text must be writable: " << text;
    if (back != nullptr) {
        ProxyServers again;
        EXPECT_TRUE(proxyTextParse(back, &again)) << back;
        proxyServersFree(&again);
        std::free(back);
    }
    proxyServersFree(&servers);
    return out;
}

std::string format(const Servers& s) {
    auto split = [](const std::string& text, ProxyEndpoint& e) {
        // Splits at the last colon: "bad;host:1" gives the host "bad;host" and port 1. Without a
        // colon the whole text is the host and the port is 0, so "" gives an empty host.
        size_t colon = text.rfind(':');
        // The host must be a heap copy, since the structure is handed to proxyServersFree at the
        // end.
        e.host = strdup(colon == std::string::npos ? text.c_str() : text.substr(0, colon).c_str());
        e.port = colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
    };
    ProxyServers servers{};
    split(s.http, servers.servers[PROXY_HTTP]);
    split(s.https, servers.servers[PROXY_HTTPS]);
    split(s.ftp, servers.servers[PROXY_FTP]);
    split(s.socks, servers.servers[PROXY_SOCKS]);
    char* text = proxyTextFormat(&servers);
    std::string out = text ? text : "<none>";
    std::free(text);
    proxyServersFree(&servers);
    return out;
}

}  // namespace

// An entry without a scheme fills http, https and ftp but leaves socks empty. Scheme names ignore
// letter case, and spaces separate entries as well as semicolons do. "h:" counts as a host without
// a port, while the explicit ports 0 and 65536 are refused. A colon inside a host needs brackets,
// and brackets around a plain name are refused. Two entries for one scheme, or two without a
// scheme, refuse the whole text instead of letting one win.
TEST(ProxyText, ParsesWindowsProxyListsIntoTheDesktopsFourProxies) {
    struct Case {
        const char* text;
        std::optional<Servers> servers;
    } cases[] = {
        {"", Servers{}},
        {"h:8080", Servers{"h:8080", "h:8080", "h:8080", ""}},
        {"h", Servers{"h", "h", "h", ""}},
        {"h:", Servers{"h", "h", "h", ""}},
        {"http=h:8080;https=h:8443", Servers{"h:8080", "h:8443", "", ""}},
        {" HTTP=a:1  socks=s:1080 ;", Servers{"a:1", "", "", "s:1080"}},
        // The explicit entries win over the one for all, wherever they stand.
        {"https=x:2;h:1", Servers{"h:1", "x:2", "h:1", ""}},
        {"[::1]:3128", Servers{"::1:3128", "::1:3128", "::1:3128", ""}},
        {"http=h:0", std::nullopt},
        {"http=h:65536", std::nullopt},
        {"http=h:80x", std::nullopt},
        {"http=:80", std::nullopt},
        {"gopher=h:70", std::nullopt},
        {"http=a:1;http=b:2", std::nullopt},
        {"a:1;b:2", std::nullopt},
        {"::1:3128", std::nullopt},
        {"[h]:80", std::nullopt},
        {"[::1", std::nullopt},
        {"http=a=b", std::nullopt},
        {"http://h:8080", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.text), c.servers);
    }
}

// The single-entry form reads back as http, https and ftp alike with no socks, so the writer may
// use it just for that combination. Anything else has to name its schemes, or reading it back
// would add or lose a proxy.
TEST(ProxyText, WritesTheShortestTextThatReadsBackAlike) {
    EXPECT_EQ(format({"h:8080", "h:8080", "h:8080", ""}), "h:8080");
    EXPECT_EQ(format({"h:8080", "h:8443", "", ""}), "http=h:8080;https=h:8443");
    // Two of three alike is no single entry, nor is one beside a socks proxy.
    EXPECT_EQ(format({"h:1", "h:1", "", ""}), "http=h:1;https=h:1");
    EXPECT_EQ(format({"h:1", "h:1", "h:1", "s:2"}), "http=h:1;https=h:1;ftp=h:1;socks=s:2");
    EXPECT_EQ(format({"", "", "", ""}), "");
    // A separator inside a host would change the meaning on reading: "bad;host:1" would split into
    // two entries. The writer therefore returns null for ';', a space or '=' in a host.
    EXPECT_EQ(format({"bad;host:1", "", "", ""}), "<none>");
    EXPECT_EQ(format({"a b:1", "", "", ""}), "<none>");
    EXPECT_EQ(format({"a=b:1", "", "", ""}), "<none>");
}

TEST(ProxyText, BypassListsRoundTripOrAreRefused) {
    char** hosts = nullptr;
    size_t count = 0;
    // Blanks around an entry are trimmed and empty entries are skipped, so this untidy text yields
    // three hosts.
    ASSERT_TRUE(bypassParse(" localhost ;;127.0.0.0/8; ::1 ;", &hosts, &count));
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(hosts[0], "localhost");
    EXPECT_STREQ(hosts[1], "127.0.0.0/8");
    EXPECT_STREQ(hosts[2], "::1");
    char* text = bypassFormat(hosts, count);
    // Writing puts a bare ';' between hosts, so the text comes back in a normal form and not as it
    // was typed.
    EXPECT_STREQ(text, "localhost;127.0.0.0/8;::1");
    std::free(text);
    bypassFree(hosts, count);

    EXPECT_FALSE(bypassParse("a\nb", &hosts, &count));
    // One entry of each pair would not survive a round trip: ';' would split it, the outer space
    // or tab would be trimmed, and the last holds a control byte. One such entry refuses the whole
    // list.
    const char* unwritable[][2] = {{"a;b", "c"}, {" a", "b"}, {"a\t", "b"}, {"a\x01", "b"}};
    for (auto& list : unwritable) {
        char* pair[] = {const_cast<char*>(list[0]), const_cast<char*>(list[1])};
        EXPECT_EQ(bypassFormat(pair, 2), nullptr) << list[0];
    }
    // Unlike those, an empty entry is left out without failing the call, and it leaves no stray
    // ';' behind.
    char* withEmpty[] = {const_cast<char*>(""), const_cast<char*>("x")};
    text = bypassFormat(withEmpty, 2);
    EXPECT_STREQ(text, "x");
    std::free(text);
}

namespace {

// Runs settings through the same two steps as a save, first to typed values and then to file
// bytes, without touching the disk. The bytes are read after regFreeKey, so they must be a buffer
// of their own; it is released with free.
std::vector<unsigned char> keyFile(const ProxyConfigSettings& s) {
    RegKey key;
    EXPECT_TRUE(regSettingsToKey(&s, &key));
    unsigned char* data = nullptr;
    size_t size = 0;
    EXPECT_TRUE(regFormatKey(&key, &data, &size));
    regFreeKey(&key);
    std::vector<unsigned char> bytes(data, data + size);
    std::free(data);
    return bytes;
}

// Overwrites four bytes in little-endian order, the order of the file's numbers: 0xFFFFFFF0
// becomes F0 FF FF FF. The vector must already reach at + 4, as nothing is appended.
void putU32(std::vector<unsigned char>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Reading has two gates: regParseKey judges the file's layout, and regKeyToSettings whether the
// values are the expected ones with the right types. False may come from either, so the damaged
// files below don't show which gate refused them.
bool loads(const std::vector<unsigned char>& bytes) {
    RegKey key;
    if (!regParseKey(bytes.data(), bytes.size(), &key)) return false;
    ProxyConfigSettings s;
    bool ok = regKeyToSettings(&key, &s);
    if (ok) settingsFree(&s);
    regFreeKey(&key);
    return ok;
}

}  // namespace

// The offsets follow from the layout: magic at 0, version at 4, value count at 8, then the values.
// A value is its name length, name, type, data length and data. The first name starts at 16 and
// has 15 letters, so its type is at 31, its data length at 35 and its data at 39. The next value
// starts at 43, which puts "ProxyName" at 47, its type at 56, its length at 60 and its data at 64.
TEST(RegistryStore, KeyFilesHoldTheFiveTypedValuesAndLoadOnlyWhenWellFormed) {
    ProxyConfigSettings s{5, const_cast<char*>(""), const_cast<char*>("a;b"), const_cast<char*>("http://x/p.pac"), 16};
    const auto good = keyFile(s);
    // Header, then "ConnectionFlags" DWORD 5 first.
    ASSERT_GE(good.size(), 12u + 4 + 15 + 8 + 4);
    EXPECT_EQ(std::string(good.begin(), good.begin() + 4), "TXRG");
    EXPECT_EQ(good[8], 5);
    EXPECT_EQ(std::string(good.begin() + 16, good.begin() + 31), "ConnectionFlags");
    EXPECT_EQ(good[31], 4);   // REG_DWORD
    EXPECT_EQ(good[35], 4);   // four bytes
    EXPECT_EQ(good[39], 5);   // the flags
    // "ProxyName" is an empty REG_SZ: a single NUL.
    EXPECT_EQ(std::string(good.begin() + 47, good.begin() + 56), "ProxyName");
    EXPECT_EQ(good[56], 1);
    EXPECT_EQ(good[60], 1);
    EXPECT_EQ(good[64], 0);
    // The unchanged file has to load, or the refusals below would prove nothing.
    ASSERT_TRUE(loads(good));

    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
    };
    std::vector<Case> bad;
    // Works on a fresh copy of the good file, so a case carries its own damage and none from the
    // cases before it.
    auto mutate = [&](const char* what, auto change) {
        auto b = good;
        change(b);
        bad.push_back({what, b});
    };
    mutate("magic", [](auto& b) { b[0] = 'X'; });
    mutate("version", [](auto& b) { putU32(b, 4, 2); });
    mutate("more values than there are", [](auto& b) { putU32(b, 8, 6); });
    // With a count of 4 the fifth value is still in the file, but as bytes after the end of the
    // counted ones.
    mutate("fewer values: one missing", [](auto& b) { putU32(b, 8, 4); });
    mutate("flags as REG_SZ", [](auto& b) { putU32(b, 31, 1); });
    mutate("flags of three bytes", [](auto& b) { putU32(b, 35, 3); });
    mutate("text without its NUL", [](auto& b) { b[64] = 'x'; });
    mutate("text as REG_DWORD", [](auto& b) { putU32(b, 56, 4); });
    mutate("truncated", [](auto& b) { b.pop_back(); });
    mutate("trailing byte", [](auto& b) { b.push_back(0); });
    // The length is chosen to wrap: the name starts at 16, and 16 + 0xFFFFFFF0 is 0 in 32 bits. A
    // bounds check that adds before comparing would let it pass.
    mutate("name length past the end", [](auto& b) { putU32(b, 12, 0xFFFFFFF0u); });
    mutate("data length past the end", [](auto& b) { putU32(b, 35, 0xFFFFFFFFu); });
    mutate("name with a NUL", [](auto& b) { b[20] = 0; });
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(loads(c.bytes));
    }
    // An empty vector may hand over a null pointer along with size 0; the parser must refuse that
    // too.
    EXPECT_FALSE(loads({}));

    // Names are unique ignoring letter case, as in the registry.
    unsigned char one[] = {1, 0, 0, 0};
    RegValue twins[] = {{const_cast<char*>("Name"), REGSTORE_REG_DWORD, 4, one},
                        {const_cast<char*>("NAME"), REGSTORE_REG_DWORD, 4, one}};
    // This key borrows an array on the stack and string literals, so it must not go to regFreeKey.
    RegKey key{2, twins};
    unsigned char* data = nullptr;
    size_t size = 0;
    // The writer accepts the two clashing names; the refusal is the parser's. That lets the test
    // produce the bytes with the library itself.
    ASSERT_TRUE(regFormatKey(&key, &data, &size));
    RegKey parsed;
    EXPECT_FALSE(regParseKey(data, size, &parsed));
    std::free(data);
}

// Backslashes separate the parts of a key path, and the parts become directories below "registry".
// A ".." part, a '/' within a part and an empty part, as in "a\\" or "", give null, so a key can't
// name a file elsewhere.
TEST(RegistryStore, KeyPathsStayInsideTheStore) {
    struct Case {
        const char* keyPath;
        const char* file;
    } cases[] = {
        {"Software\\Ravaziv Adazizod\\Tandrix\\Backup", "/s/registry/Software/Ravaziv Adazizod/Tandrix/Backup.key"},
        {"A", "/s/registry/A.key"},
        {"..\\x", nullptr},
        {"a\\..\\b", nullptr},
        {"a/b", nullptr},
        {"a\\\\b", nullptr},
        {"a\\", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyPath);
        char* file = regKeyFile("/s", c.keyPath);
        if (c.file == nullptr) {
            EXPECT_EQ(file, nullptr);
        } else {
            EXPECT_STREQ(file, c.file);
        }
        std::free(file);
    }
    // The store directory itself has to be an absolute path.
    EXPECT_EQ(regKeyFile("relative", "A"), nullptr);
}

TEST(RegistryStore, SavesByRenamingAndDeletesOnlyWhatExists) {
    testsupport::TempDir store("regstore");
    const std::string dir = store.path().string();
    ProxyConfigSettings s{1, const_cast<char*>("h:1"), const_cast<char*>(""), const_cast<char*>(""), 0};
    EXPECT_FALSE(regKeyExists(dir.c_str(), "K"));
    EXPECT_FALSE(regDeleteKey(dir.c_str(), "K"));
    // Neither "registry" nor "A" exists yet in the new directory; saving has to create them.
    ASSERT_TRUE(regSaveSettings(dir.c_str(), "A\\K", &s));
    EXPECT_TRUE(regKeyExists(dir.c_str(), "A\\K"));
    ProxyConfigSettings back;
    ASSERT_TRUE(regLoadSettings(dir.c_str(), "A\\K", &back));
    EXPECT_TRUE(settingsEqual(&s, &back));
    settingsFree(&back);
    // No temporary file is left beside it.
    size_t files = 0;
    // Counts whatever lies in the directory, so a leftover under any name would make it more than
    // one.
    for (const auto& entry : std::filesystem::directory_iterator(store.path() / "registry" / "A")) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
    EXPECT_TRUE(regDeleteKey(dir.c_str(), "A\\K"));
    EXPECT_FALSE(regKeyExists(dir.c_str(), "A\\K"));
}
