#pragma once
// Base of decorators of a URL connection: every operation goes to the wrapped
// connection, so a subclass overrides only what it changes. Connecting and the
// body stream are the subclass's.

#include "platform/URLConnection.h"

#include <memory>
#include <optional>
#include <string>

namespace net {

class FilterURLConnection : public platform::URLConnection {
public:
    std::string toString() const override;
    platform::URL getURL() const override;
    std::string getPermission() const override;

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

    void setRequestProperty(const std::string& key, const std::string& value) override;
    // UnsupportedOperationException "addRequestProperty" (carrying the cause)
    // when the wrapped connection cannot do it.
    void addRequestProperty(const std::string& key, const std::string& value) override;
    std::optional<std::string> getRequestProperty(const std::string& key) const override;
    // As addRequestProperty.
    platform::HeaderFieldMap getRequestProperties() const override;

    std::optional<std::string> getHeaderField(const std::string& name) override;
    std::optional<std::string> getHeaderFieldKey(int32_t n) override;
    std::optional<std::string> getHeaderField(int32_t n) override;
    bool hasHeaderField(int32_t n) override;
    // As addRequestProperty.
    platform::HeaderFieldMap getHeaderFields() override;

    std::shared_ptr<platform::OutputStream> getOutputStream() override;
    bool isConnected() const override;

    const std::shared_ptr<platform::URLConnection>& getTarget() const { return target_; }

protected:
    // platform::NullPointerException for a missing target.
    explicit FilterURLConnection(std::shared_ptr<platform::URLConnection> target);

    std::shared_ptr<platform::URLConnection> target_;
};

}  // namespace net
