/*
 * Forwards engine calls to C function pointers held in one process-wide table. Registration
 * replaces the whole table under its mutex, while each operation copies the table under the same
 * mutex, checks its own entry and calls it with the mutex released. A callback may therefore take
 * long or register a new table without blocking the others.
 */
#include "tandrix/TandrixNativeHelper.h"

#include "platform/Exception.h"

#include <mutex>

namespace tandrix {

namespace {

struct Table {
    std::mutex mutex;
    TandrixNativeCallbacks callbacks{};
};

Table& table() {
    // Never freed, so calls made during process exit still find a live mutex.
    static auto* t = new Table;
    return *t;
}

TandrixNativeCallbacks snapshot() {
    std::lock_guard<std::mutex> lock(table().mutex);
    return table().callbacks;
}

// It always throws, so the callers need no return after it and never reach a null pointer call.
[[noreturn]] void missing(const char* name) {
    throw platform::UnsatisfiedLinkError(std::string("com.ravazivadazizod.tandrix.TandrixNativeHelper.") + name);
}

}  // namespace

void TandrixNativeHelper::registerCallbacks(const TandrixNativeCallbacks* callbacks) {
    std::lock_guard<std::mutex> lock(table().mutex);
    table().callbacks = callbacks ? *callbacks : TandrixNativeCallbacks{};
}

void TandrixNativeHelper::testCallback(const std::string& text) {
    auto c = snapshot();
    if (!c.testCallback) missing("testCallback");
    // The pointer is valid only during the call; a callback that needs the text later must copy
    // it.
    c.testCallback(text.c_str());
}

void TandrixNativeHelper::nativePopupBalloon(const std::string& title, const std::string& text, const std::string& url,
                                             int32_t seconds) {
    auto c = snapshot();
    if (!c.nativePopupBalloon) missing("nativePopupBalloon");
    c.nativePopupBalloon(title.c_str(), text.c_str(), url.c_str(), seconds);
}

void TandrixNativeHelper::nativePopupRateBalloon(double rate, const std::string& url, int32_t seconds) {
    auto c = snapshot();
    if (!c.nativePopupRateBalloon) missing("nativePopupRateBalloon");
    c.nativePopupRateBalloon(rate, url.c_str(), seconds);
}

void TandrixNativeHelper::nativeDoExit() {
    auto c = snapshot();
    if (!c.nativeDoExit) missing("nativeDoExit");
    c.nativeDoExit();
}

}  // namespace tandrix

extern "C" void tandrix_register_native_helper(const TandrixNativeCallbacks* callbacks) {
    tandrix::TandrixNativeHelper::registerCallbacks(callbacks);
}
