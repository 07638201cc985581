/*
 * Turns a finished request and its response into one text line and passes it to a writer function.
 * log() builds the line through format(), which uses formatDate() for the time stamp and
 * quoteSafe() for client-supplied text, and then calls the writer under a mutex.
 */
#include "httpserver/NcsaRequestLog.h"

#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"

#include <cstdio>
#include <ctime>

namespace httpserver {

namespace {

std::string quoteSafe(const std::string& text) {
    std::string out;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        // A quote becomes \x22 and a newline \x0a. The backslash is escaped too (\x5c), so a
        // client sending the four characters \x22 cannot be confused with a real quote. Bytes from
        // 128 up pass unchanged.
        if (u < 32 || u == 127 || c == '"' || c == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

NcsaRequestLog::NcsaRequestLog()
    : writer_([](const std::string& line) {
          std::fputs((line + "\n").c_str(), stderr);
          std::fflush(stderr);
      }) {}

NcsaRequestLog::NcsaRequestLog(Writer writer) : writer_(std::move(writer)) {}

std::string NcsaRequestLog::formatDate(int64_t epochMillis) {
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t seconds = static_cast<std::time_t>(epochMillis / 1000);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    // Minutes from UTC, with the sign split off before the division: -12600 seconds gives -210,
    // printed as -0330.
    long offset = tm.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char text[64];
    std::snprintf(text, sizeof text, "%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld", tm.tm_mday, months[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, offset / 60, offset % 60);
    return text;
}

std::string NcsaRequestLog::format(const HttpRequest& request, const HttpResponse& response) {
    std::string line = request.getRemoteAddr() + " - - [" + formatDate(request.getTimeStamp()) + "] \"" +
                       quoteSafe(request.getRequestLine()) + "\" " + std::to_string(response.getStatus()) + " ";
    // A body of zero bytes is logged as "-", not 0.
    line += response.getBytesWritten() > 0 ? std::to_string(response.getBytesWritten()) : std::string("-");
    auto referer = request.getHeader("Referer");
    auto agent = request.getHeader("User-Agent");
    line += referer ? " \"" + quoteSafe(*referer) + "\"" : std::string(" \"-\"");
    line += agent ? " \"" + quoteSafe(*agent) + "\"" : std::string(" \"-\"");
    return line;
}

void NcsaRequestLog::log(const HttpRequest& request, const HttpResponse& response) {
    std::string line = format(request, response);
    // Formatting is done before locking, so workers queue only for the write. The writer must not
    // call log() on this object, since the mutex is not recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    writer_(line);
}

}  // namespace httpserver
