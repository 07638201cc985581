#pragma once
// Process-wide constants of the engine.

#include <string>

namespace tandrix {

class TandrixConstants {
public:
    TandrixConstants() = delete;

    // This engine instance's identity in download and live-stream
    // statistics: a random version-4 UUID in its text form
    // (8-4-4-4-12 lower-case hexadecimal groups), made once per process.
    static const std::string& productInstanceUuid();
};

}  // namespace tandrix
