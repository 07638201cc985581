#pragma once
// Base of decorators of an HTTP connection: every operation, connecting and
// the streams included, goes to the wrapped connection, so a subclass
// overrides only what it changes.

#include "platform/HttpURLConnection.h"

#include <memory>
#include <optional>
#include <string>

namespace net {

class FilterHttpURLConnection : public platform::HttpURLConnection {
public:
    std::string toString() const override;
    platform::URL getURL() const override;
    std::string getPermission() const override;

    void connect() override;
    void disconnect() override;
    bool usingProxy() override;
    bool isConnected() const override;

    void setConnectTimeout(int32_t millis) override;
    int32_t getConnectTimeout() const override;
    void setReadTimeout(int32_t millis) override;
    int32_t getReadTimeout() const override;
    void setDoInput(bool doInput) override;
    bool getDoInput() const override;
    void setDoOutput(bool doOutput) override;
    bool getDoOutput() const override;
    void setUseCaches(bool useCaches) override;
    bool getUseCaches() const override;
    void setAllowUserInteraction(bool allow) override;
    bool getAllowUserInteraction() const override;
    void setIfModifiedSince(int64_t ifModifiedSince) override;
    int64_t getIfModifiedSince() const override;

    void setRequestMethod(const std::string& method) override;
    std::string getRequestMethod() const override;
    void setInstanceFollowRedirects(bool follow) override;
    bool getInstanceFollowRedirects() const override;

    void setRequestProperty(const std::string& key, const std::string& value) override;
    // UnsupportedOperationException "addRequestProperty" (carrying the cause)
    // when the wrapped connection cannot do it.
    void addRequestProperty(const std::string& key, const std::string& value) override;
    std::optional<std::string> getRequestProperty(const std::string& key) const override;
    // As addRequestProperty.
    platform::HeaderFieldMap getRequestProperties() const override;

    int32_t getResponseCode() override;
    std::optional<std::string> getResponseMessage() override;
    std::optional<std::string> getHeaderField(const std::string& name) override;
    std::optional<std::string> getHeaderFieldKey(int32_t n) override;
    std::optional<std::string> getHeaderField(int32_t n) override;
    bool hasHeaderField(int32_t n) override;
    // As addRequestProperty.
    platform::HeaderFieldMap getHeaderFields() override;

    std::shared_ptr<platform::InputStream> getInputStream() override;
    std::shared_ptr<platform::InputStream> getErrorStream() override;
    std::shared_ptr<platform::OutputStream> getOutputStream() override;

    const std::shared_ptr<platform::HttpURLConnection>& getTarget() const { return target_; }

protected:
    // platform::NullPointerException for a missing target. The base gets the
    // target's URL.
    explicit FilterHttpURLConnection(std::shared_ptr<platform::HttpURLConnection> target);

    std::shared_ptr<platform::HttpURLConnection> target_;
};

}  // namespace net
