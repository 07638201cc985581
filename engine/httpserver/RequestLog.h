#pragma once
// Receives one record per answered request, after its response completed.
// Called on the worker threads, several at once.

namespace httpserver {

class HttpRequest;
class HttpResponse;

class RequestLog {
public:
    virtual ~RequestLog() = default;
    virtual void log(const HttpRequest& request, const HttpResponse& response) = 0;
};

}  // namespace httpserver
