// The proxy-settings library's key files live in the user's data directory,
// where anything may have been written. A file either loads as a key (and
// then as a settings record only when its five values are there and well
// typed) or is refused; a loaded key written again reads back the same.
//
// Input: the file's bytes.

#include "FuzzSupport.h"
#include "regstore.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RegKey key;
    if (!regParseKey(data, size, &key)) return 0;
    unsigned char* again = nullptr;
    size_t againSize = 0;
    fuzzsupport::check(regFormatKey(&key, &again, &againSize) == 1, "a loaded key cannot be written");
    fuzzsupport::check(againSize == size && std::memcmp(again, data, size) == 0, "a key does not write back alike");
    std::free(again);

    ProxyConfigSettings settings;
    if (regKeyToSettings(&key, &settings)) {
        RegKey rebuilt;
        fuzzsupport::check(regSettingsToKey(&settings, &rebuilt) == 1, "a record cannot become a key");
        ProxyConfigSettings back;
        fuzzsupport::check(regKeyToSettings(&rebuilt, &back) == 1, "a record's key does not load");
        fuzzsupport::check(settingsEqual(&settings, &back) == 1, "a record does not read back alike");
        settingsFree(&back);
        regFreeKey(&rebuilt);
        settingsFree(&settings);
    }
    regFreeKey(&key);
    return 0;
}
