#pragma once
// Marks a verifier of a download, header or content alike.

namespace kelvra::verifier {

class Verifier {
public:
    virtual ~Verifier() = default;

protected:
    Verifier() = default;
    Verifier(const Verifier&) = default;
    Verifier& operator=(const Verifier&) = default;
};

}  // namespace kelvra::verifier
