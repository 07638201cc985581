/*
 * Stores the start settings as plain values with no checks: setters accept any port, size or
 * count, so validation is up to the caller. Settings with a usable default are plain members,
 * while those that may be absent are optionals, which readers must test before dereferencing.
 * String, path and list getters return references into the object, so they last no longer than it
 * does and show later changes. There is no locking, so writing has to be finished before other
 * threads read.
 */
#pragma once
// The parsed start parameters of the caching proxy: filled once from the
// command line and the configuration files, then read by the loaders and
// handlers.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace httpcache {

class HttpCacheParameters {
public:
    // A property table (key=value file) as read, sorted by key.
    using Properties = std::map<std::string, std::string>;

    // 2147483648 is 2^31, or 2 GiB, one more than an int32_t can hold, which is why the size is
    // 64-bit throughout.
    static constexpr int64_t DEFAULT_FILE_CACHE_MAX_SIZE = 2147483648LL;
    static constexpr int32_t DEFAULT_HTTP_PORT = 8001;
    // Stays in effect while TLS is off; the loader's -r option replaces it with the configured
    // port when TLS is on.
    static constexpr int32_t DEFAULT_SSL_PORT = 8443;
    static constexpr int32_t DEFAULT_NUM_CONNECTIONS = 4;

    const std::optional<std::string>& getVersionString() const { return version_; }
    void setVersionString(const std::string& version) { version_ = version; }
    const std::vector<std::string>& getGatewayHeadBaseUrls() const { return gatewayHeadBaseUrls_; }
    const std::vector<std::string>& getGatewayAdvertBaseUrls() const { return gatewayAdvertBaseUrls_; }
    // Appends, so repeated options add up in the order given and duplicates are kept.
    void addGatewayHeadBaseUrl(const std::string& url) { gatewayHeadBaseUrls_.push_back(url); }
    void addGatewayAdvertBaseUrl(const std::string& url) { gatewayAdvertBaseUrls_.push_back(url); }
    int64_t getFileCacheMaxSize() const { return fileCacheMaxSize_; }
    void setFileCacheMaxSize(int64_t size) { fileCacheMaxSize_ = size; }
    int32_t getHttpPort() const { return httpPort_; }
    void setHttpPort(int32_t port) { httpPort_ = port; }
    int32_t getSslPort() const { return sslPort_; }
    void setSslPort(int32_t port) { sslPort_ = port; }
    const std::optional<std::filesystem::path>& getCacheFile() const { return cacheFile_; }
    void setCacheFile(const std::filesystem::path& file) { cacheFile_ = file; }
    const std::optional<std::filesystem::path>& getConfigFile() const { return configFile_; }
    void setConfigFile(const std::filesystem::path& file) { configFile_ = file; }
    const std::optional<Properties>& getConfig() const { return config_; }
    void setConfig(const Properties& config) { config_ = config; }
    const std::optional<std::string>& getKeystoreFile() const { return keystoreFile_; }
    // Takes an optional, so passing an empty one clears an earlier value; the same holds for the
    // password.
    void setKeystoreFile(const std::optional<std::string>& file) { keystoreFile_ = file; }
    const std::optional<std::string>& getKeystorePassword() const { return keystorePassword_; }
    void setKeystorePassword(const std::optional<std::string>& password) { keystorePassword_ = password; }
    int32_t getNumConnections() const { return numConnections_; }
    void setNumConnections(int32_t n) { numConnections_ = n; }
    bool isReverse() const { return reverse_; }
    void setReverse(bool reverse) { reverse_ = reverse; }
    bool isUsingSsl() const { return usingSsl_; }
    void setUsingSsl(bool usingSsl) { usingSsl_ = usingSsl; }

private:
    std::optional<std::string> version_;
    std::vector<std::string> gatewayHeadBaseUrls_;
    std::vector<std::string> gatewayAdvertBaseUrls_;
    int64_t fileCacheMaxSize_ = DEFAULT_FILE_CACHE_MAX_SIZE;
    int32_t httpPort_ = DEFAULT_HTTP_PORT;
    int32_t sslPort_ = DEFAULT_SSL_PORT;
    // Empty until setCacheFile is called, which the loader does at the end of its parse.
    std::optional<std::filesystem::path> cacheFile_;
    std::optional<std::filesystem::path> configFile_;
    std::optional<Properties> config_;
    std::optional<std::string> keystoreFile_;
    std::optional<std::string> keystorePassword_;
    int32_t numConnections_ = DEFAULT_NUM_CONNECTIONS;
    bool reverse_ = false;
    bool usingSsl_ = false;
};

}  // namespace httpcache
