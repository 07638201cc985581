#pragma once
// The four operations the tray program implements and hands to the engine
// before the engine starts: a table of C function pointers
// (TandrixNativeCallbacks), registered once with
// tandrix_register_native_helper. The engine calls them on its own
// threads; the tray program runs its code on the calling thread.
//
// A call whose function the tray program did not provide fails with
// platform::UnsatisfiedLinkError naming the operation; callers catch and
// log it. Texts are passed as zero-ended UTF-8.

#include <cstdint>
#include <string>

extern "C" {

struct TandrixNativeCallbacks {
    void (*testCallback)(const char* text);
    void (*nativePopupBalloon)(const char* title, const char* text, const char* url, int32_t seconds);
    // rate in kilobits per second
    void (*nativePopupRateBalloon)(double rate, const char* url, int32_t seconds);
    void (*nativeDoExit)();
};

// Copies the table; a null table removes every callback.
__attribute__((visibility("default"))) void tandrix_register_native_helper(const TandrixNativeCallbacks* callbacks);
}

namespace tandrix {

class TandrixNativeHelper {
public:
    TandrixNativeHelper() = delete;

    static void registerCallbacks(const TandrixNativeCallbacks* callbacks);

    static void testCallback(const std::string& text);
    static void nativePopupBalloon(const std::string& title, const std::string& text, const std::string& url,
                                   int32_t seconds);
    static void nativePopupRateBalloon(double rate, const std::string& url, int32_t seconds);
    static void nativeDoExit();
};

}  // namespace tandrix
