#pragma once
// Copies the HTTP client's connect and read time-out settings (system
// properties, in ms) into the client's process-wide defaults. The start-up
// calls each operation once, when it gave the setting its value.

namespace util {

class DefaultSocketTimeoutOverrider {
public:
    DefaultSocketTimeoutOverrider() = delete;

    // True when the default read time-out was set from its setting; false
    // (with debug lines) when the setting is missing, not a positive integer,
    // or the default could not be set. Never throws.
    static bool overrideReadTimeout();
    // The same for the connect time-out.
    static bool overrideConnectTimeout();
};

}  // namespace util
