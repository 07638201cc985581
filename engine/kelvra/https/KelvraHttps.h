#pragma once
// Prepares, once per process and before the first request, the HTTPS
// defaults that every HTTPS connection of the process uses: TLS 1.2 or later,
// the certificate chain verified against the system trust store, and the
// server certificate checked against the requested host name.
//
// The set-up runs at the first use of the class (creating an instance counts);
// later uses find it done. It prints "Time to init SSL: " and the elapsed
// milliseconds on the error output. When it fails, the failure is printed and
// HTTPS connections fail from then on: there is no fall-back to unverified
// connections.

namespace kelvra::https {

class KelvraHttps {
public:
    KelvraHttps();

    // Runs the set-up when it has not run yet; thread-safe.
    static void init();
};

}  // namespace kelvra::https
