#pragma once
// The live streams' decryption provider factory (Twofish in output-feedback
// mode). It has no operations yet: the live stream handler that uses them
// only stands in its place so far.

#include "crypto/DecryptionProviderFactory.h"

namespace crypto {

class TwoFishDecryptionProviderFactory : public DecryptionProviderFactory {
public:
    TwoFishDecryptionProviderFactory() = default;
};

}  // namespace crypto
