#include "kelvra/https/KelvraHttps.h"

#include "platform/CurlHttpURLConnection.h"
#include "platform/Exception.h"

#include <chrono>
#include <iostream>
#include <mutex>

namespace kelvra::https {

namespace {

void setUp() {
    auto start = std::chrono::steady_clock::now();
    try {
        // The platform's client already defaults to TLS 1.2 or later with
        // full verification; the set-up proves that it can verify (TLS
        // library present, system trust store readable) before anything
        // relies on it.
        platform::CurlHttpURLConnection::checkHttpsSupport();
    } catch (const std::exception& e) {
        std::cerr << platform::describe(e) << std::endl;
        platform::CurlHttpURLConnection::setHttpsUnavailable(e.what());
    }
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::cerr << "Time to init SSL: " << elapsed << std::endl;
}

}  // namespace

KelvraHttps::KelvraHttps() { init(); }

void KelvraHttps::init() {
    static std::once_flag once;
    std::call_once(once, setUp);
}

}  // namespace kelvra::https
