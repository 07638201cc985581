#include "crypto/TwoFishDecryptionProviderFactory.h"
