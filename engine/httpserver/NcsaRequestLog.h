#pragma once
// The request log in the extended NCSA ("combined") format, one line per
// request:
//   client - - [dd/MMM/yyyy:HH:mm:ss ZZZZ] "request line" status bytes "referer" "user agent"
// with English month names and the local time zone ("27/Dec/2026:20:05:09
// +0100"). Lines are written unbuffered to the writer, by default the
// error output. Request lines and header texts are logged with control
// characters and quotes escaped, so a client cannot forge log lines.

#include "httpserver/RequestLog.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace httpserver {

class NcsaRequestLog : public RequestLog {
public:
    using Writer = std::function<void(const std::string& line)>;

    // Lines go to the error output.
    NcsaRequestLog();
    explicit NcsaRequestLog(Writer writer);

    void log(const HttpRequest& request, const HttpResponse& response) override;

    // The line for one request (without its line end).
    static std::string format(const HttpRequest& request, const HttpResponse& response);
    // "dd/MMM/yyyy:HH:mm:ss ZZZZ" in the local time zone.
    static std::string formatDate(int64_t epochMillis);

private:
    Writer writer_;
    std::mutex mutex_;
};

}  // namespace httpserver
