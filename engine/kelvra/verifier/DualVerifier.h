#pragma once
// Marks a verifier that judges both the headers and the content of a
// download: when the header verifier a strategy's factory returns is a
// DualVerifier and a ContentVerifier, the cache uses that same object as the
// download's content verifier instead of asking the factory for another.

#include "kelvra/verifier/Verifier.h"

namespace kelvra::verifier {

class DualVerifier : public virtual Verifier {
protected:
    DualVerifier() = default;
};

}  // namespace kelvra::verifier
