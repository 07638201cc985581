/*
 * The library's emulated registry: one file per key path, each holding the
 * key's typed values.
 *
 * File form (all numbers unsigned 32-bit, little-endian):
 *   "TXRG", version 1, number of values (at most REGSTORE_MAX_VALUES),
 *   then per value: name length (1 to REGSTORE_MAX_NAME), the name's bytes
 *   (no NUL), type, data length (at most REGSTORE_MAX_DATA), the data.
 * Nothing may follow the last value, and no two values share a name
 * (compared ignoring ASCII letter case, as the registry does).
 *
 * Types are the registry's: REG_SZ (1) holds a text with its terminating NUL
 * (length + 1 bytes, a single NUL for an empty text; no other NUL inside),
 * REG_DWORD (4) exactly four bytes.
 *
 * A key path such as "Software\Ravaziv Adazizod\Tandrix\Backup" is the file
 * <store>/registry/Software/Ravaziv Adazizod/Tandrix/Backup.key. Files are
 * written to a sibling temporary file, synced and renamed over the old one.
 */
#ifndef PROXYCONFIG_REGSTORE_H
#define PROXYCONFIG_REGSTORE_H

#include "proxyconfig.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define REGSTORE_REG_SZ 1u
#define REGSTORE_REG_DWORD 4u
#define REGSTORE_MAX_VALUES 64u
#define REGSTORE_MAX_NAME 255u
#define REGSTORE_MAX_DATA 65536u
/* A larger file is refused before it is read. */
#define REGSTORE_MAX_FILE (1u << 20)

typedef struct RegValue {
    char* name;
    uint32_t type;
    uint32_t size;
    unsigned char* data;
} RegValue;

typedef struct RegKey {
    size_t count;
    RegValue* values;
} RegKey;

/* 1 and a filled key when the bytes are a well-formed key file, else 0. */
int regParseKey(const unsigned char* data, size_t size, RegKey* out);
/* The file form of a key; 1 and a malloc'ed buffer, 0 when it breaks a limit. */
int regFormatKey(const RegKey* key, unsigned char** out, size_t* size);
void regFreeKey(RegKey* key);

/* The value of that name, or null. */
const RegValue* regFindValue(const RegKey* key, const char* name);

/*
 * A settings record from a key's five values, each of its type; 1 when all
 * five are there and well typed (only then is out filled), else 0.
 */
int regKeyToSettings(const RegKey* key, ProxyConfigSettings* out);
/* The key of a record's five values; 0 when out of memory or a limit. */
int regSettingsToKey(const ProxyConfigSettings* settings, RegKey* out);

/* The file of a key path in a store directory (malloc'ed), or null. */
char* regKeyFile(const char* storeDirectory, const char* keyPath);

int regLoadSettings(const char* storeDirectory, const char* keyPath, ProxyConfigSettings* out);
int regSaveSettings(const char* storeDirectory, const char* keyPath, const ProxyConfigSettings* settings);
/* Fails when the key does not exist. */
int regDeleteKey(const char* storeDirectory, const char* keyPath);
/* Whether the key's file opens for reading. */
int regKeyExists(const char* storeDirectory, const char* keyPath);

/* Copies and comparisons of records (null texts count as empty). */
int settingsCopy(const ProxyConfigSettings* from, ProxyConfigSettings* to);
int settingsEqual(const ProxyConfigSettings* a, const ProxyConfigSettings* b);
void settingsFree(ProxyConfigSettings* settings);

#ifdef __cplusplus
}
#endif

#endif
