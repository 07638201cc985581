#pragma once
// Logging stand-ins for the tray program's four callbacks: each call is
// recorded, so tests see what the engine asked the tray program to do.

#include "tandrix/TandrixNativeHelper.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace tandrixtest {

class NativeStubs {
public:
    // Registers the stubs for the life of the object; removes them after.
    NativeStubs() {
        std::lock_guard<std::mutex> lock(mutex());
        log().clear();
        TandrixNativeCallbacks table{&testCallback, &popupBalloon, &popupRateBalloon, &doExit};
        tandrix_register_native_helper(&table);
    }
    ~NativeStubs() { tandrix_register_native_helper(nullptr); }

    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex());
        return log();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& log() {
        static std::vector<std::string> c;
        return c;
    }
    static void record(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex());
        log().push_back(line);
    }
    static void testCallback(const char* text) { record(std::string("testCallback(") + text + ")"); }
    static void popupBalloon(const char* title, const char* text, const char* url, int32_t seconds) {
        record(std::string("nativePopupBalloon(") + title + "," + text + "," + url + "," + std::to_string(seconds) + ")");
    }
    static void popupRateBalloon(double rate, const char* url, int32_t seconds) {
        char r[32];
        std::snprintf(r, sizeof r, "%.1f", rate);
        record(std::string("nativePopupRateBalloon(") + r + "," + url + "," + std::to_string(seconds) + ")");
    }
    static void doExit() { record("nativeDoExit()"); }
};

}  // namespace tandrixtest
