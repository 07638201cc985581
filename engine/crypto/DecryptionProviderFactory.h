#pragma once
// Makes the decryptor of one live playback whose stream names a key
// service. The decryptors themselves come with the live streamer; until
// then a factory makes none and only stands in the handler's place.

namespace crypto {

class DecryptionProviderFactory {
public:
    virtual ~DecryptionProviderFactory() = default;

protected:
    DecryptionProviderFactory() = default;
};

}  // namespace crypto
