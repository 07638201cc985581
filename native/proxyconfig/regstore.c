/* The emulated registry of the proxy-settings library. */
#define _GNU_SOURCE
#include "regstore.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

/* Keeps settings records as registry-like keys, one file per key. Saving goes from record to
   RegKey to bytes to a file that replaces the old one; loading goes back the same way, and each
   stage rejects what it cannot take whole. The byte form is a 12-byte header of magic, version and
   count, followed by the values, each with name length, name, type, data size and data. Functions
   that fill an output do so only on success, and the caller then owns the memory. No state is held
   between calls. */
static const unsigned char MAGIC[4] = {'T', 'X', 'R', 'G'};
static const uint32_t VERSION = 1;

/* Both the written form and the lookup use these names, so changing one makes stored records
   unreadable. */
static const char* const NAME_FLAGS = "ConnectionFlags";
static const char* const NAME_PROXY = "ProxyName";
static const char* const NAME_BYPASS = "Bypass";
static const char* const NAME_URL = "AutoconfigURL";
static const char* const NAME_AUTODETECT = "AutodetectFlags";

/* ---- records ---- */

static char* dupText(const char* text) { return strdup(text != NULL ? text : ""); }

static const char* textOf(const char* text) { return text != NULL ? text : ""; }

/* Zeroing the record makes a second call do nothing. The record itself is not freed. */
void settingsFree(ProxyConfigSettings* settings) {
    if (settings == NULL) return;
    free(settings->proxy);
    free(settings->bypass);
    free(settings->autoConfigUrl);
    memset(settings, 0, sizeof *settings);
}

/* Null texts become empty ones in the copy. All three texts are assigned before the check, so that
   settingsFree never meets an uninitialised pointer. */
int settingsCopy(const ProxyConfigSettings* from, ProxyConfigSettings* to) {
    ProxyConfigSettings copy;
    copy.connectionFlags = from->connectionFlags;
    copy.autoDetectFlags = from->autoDetectFlags;
    copy.proxy = dupText(from->proxy);
    copy.bypass = dupText(from->bypass);
    copy.autoConfigUrl = dupText(from->autoConfigUrl);
    if (copy.proxy == NULL || copy.bypass == NULL || copy.autoConfigUrl == NULL) {
        settingsFree(&copy);
        return 0;
    }
    *to = copy;
    return 1;
}

/* A null text equals an empty one; otherwise texts must match byte for byte, so a change of letter
   case counts as a difference. */
int settingsEqual(const ProxyConfigSettings* a, const ProxyConfigSettings* b) {
    return a->connectionFlags == b->connectionFlags && a->autoDetectFlags == b->autoDetectFlags &&
           strcmp(textOf(a->proxy), textOf(b->proxy)) == 0 && strcmp(textOf(a->bypass), textOf(b->bypass)) == 0 &&
           strcmp(textOf(a->autoConfigUrl), textOf(b->autoConfigUrl)) == 0;
}

/* ---- the file form ---- */

static uint32_t readU32(const unsigned char* p) {
    /* Put together byte by byte with the lowest first, so the files do not depend on the machine's
       byte order or alignment: 01 00 00 00 is 1. The casts keep the shift by 24 out of signed
       arithmetic. */
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void writeU32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

/* Value names ignore letter case, as registry names do. */
static int sameName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

/* Copes with half-built values, whose unset pointers must be null; the keys are therefore
   allocated with calloc. */
void regFreeKey(RegKey* key) {
    if (key == NULL) return;
    for (size_t i = 0; i < key->count; ++i) {
        free(key->values[i].name);
        free(key->values[i].data);
    }
    free(key->values);
    key->values = NULL;
    key->count = 0;
}

/* The result points into the key and ends with regFreeKey. */
const RegValue* regFindValue(const RegKey* key, const char* name) {
    for (size_t i = 0; i < key->count; ++i)
        if (sameName(key->values[i].name, name)) return &key->values[i];
    return NULL;
}

/* Takes any bytes. The position never passes the size, so each subtraction of the two gives the
   bytes left without wrapping, and lengths are compared with that instead of being added first.
   Names must be non-empty, free of NUL and unique regardless of letter case, and no bytes may
   follow the last value. */
int regParseKey(const unsigned char* data, size_t size, RegKey* out) {
    if (data == NULL || size < 12 || size > REGSTORE_MAX_FILE) return 0;
    if (memcmp(data, MAGIC, 4) != 0 || readU32(data + 4) != VERSION) return 0;
    uint32_t count = readU32(data + 8);
    /* Bounds the allocation before a count from the file is used for it. */
    if (count > REGSTORE_MAX_VALUES) return 0;
    RegKey key = {0, NULL};
    if (count > 0) {
        key.values = calloc(count, sizeof(RegValue));
        if (key.values == NULL) return 0;
    }
    size_t at = 12;
    for (uint32_t i = 0; i < count; ++i) {
        if (size - at < 4) goto bad;
        uint32_t nameLength = readU32(data + at);
        at += 4;
        if (nameLength == 0 || nameLength > REGSTORE_MAX_NAME || size - at < nameLength) goto bad;
        if (memchr(data + at, '\0', nameLength) != NULL) goto bad;
        RegValue* value = &key.values[key.count];
        value->name = malloc(nameLength + 1);
        if (value->name == NULL) goto bad;
        memcpy(value->name, data + at, nameLength);
        value->name[nameLength] = '\0';
        /* Counted only once it owns its name, so that a failure frees it. */
        key.count++;
        at += nameLength;
        if (size - at < 8) goto bad;
        value->type = readU32(data + at);
        value->size = readU32(data + at + 4);
        at += 8;
        if (value->size > REGSTORE_MAX_DATA || size - at < value->size) goto bad;
        /* At least one byte is asked for, so that null always means a failed allocation, even for
           empty data. */
        value->data = malloc(value->size > 0 ? value->size : 1);
        if (value->data == NULL) goto bad;
        if (value->size > 0) memcpy(value->data, data + at, value->size);
        at += value->size;
        /* Compares the new value with the earlier ones only; itself is the last and is left out. */
        for (size_t j = 0; j + 1 < key.count; ++j)
            if (sameName(key.values[j].name, value->name)) goto bad;
    }
    if (at != size) goto bad;
    *out = key;
    return 1;
bad:
    regFreeKey(&key);
    return 0;
}

/* Applies the same limits as regParseKey, so a key too large to be read back is refused before a
   byte is written. */
int regFormatKey(const RegKey* key, unsigned char** out, size_t* outSize) {
    if (key->count > REGSTORE_MAX_VALUES) return 0;
    size_t size = 12;
    for (size_t i = 0; i < key->count; ++i) {
        size_t nameLength = strlen(key->values[i].name);
        if (nameLength == 0 || nameLength > REGSTORE_MAX_NAME || key->values[i].size > REGSTORE_MAX_DATA) return 0;
        /* The 12 bytes are name length, type and data size, 4 each. A 4-byte number named "Bypass"
           would take 12 + 6 + 4 = 22. */
        size += 12 + nameLength + key->values[i].size;
    }
    if (size > REGSTORE_MAX_FILE) return 0;
    unsigned char* buffer = malloc(size);
    if (buffer == NULL) return 0;
    memcpy(buffer, MAGIC, 4);
    writeU32(buffer + 4, VERSION);
    writeU32(buffer + 8, (uint32_t)key->count);
    size_t at = 12;
    for (size_t i = 0; i < key->count; ++i) {
        const RegValue* value = &key->values[i];
        uint32_t nameLength = (uint32_t)strlen(value->name);
        writeU32(buffer + at, nameLength);
        memcpy(buffer + at + 4, value->name, nameLength);
        at += 4 + nameLength;
        writeU32(buffer + at, value->type);
        writeU32(buffer + at + 4, value->size);
        at += 8;
        if (value->size > 0) memcpy(buffer + at, value->data, value->size);
        at += value->size;
    }
    *out = buffer;
    *outSize = size;
    return 1;
}

/* ---- records as keys ---- */

static int dwordOf(const RegKey* key, const char* name, uint32_t* out) {
    /* A value of the right name but another type or size counts as missing. */
    const RegValue* value = regFindValue(key, name);
    if (value == NULL || value->type != REGSTORE_REG_DWORD || value->size != 4) return 0;
    *out = readU32(value->data);
    return 1;
}

/* A REG_SZ is its text and one NUL; an empty value counts as the empty text. */
static int textValueOf(const RegKey* key, const char* name, char** out) {
    const RegValue* value = regFindValue(key, name);
    if (value == NULL || value->type != REGSTORE_REG_SZ) return 0;
    size_t length = value->size;
    if (length > 0) {
        if (value->data[length - 1] != '\0') return 0;
        length--;
        /* A NUL inside would cut the text short unseen. */
        if (memchr(value->data, '\0', length) != NULL) return 0;
    }
    char* text = malloc(length + 1);
    if (text == NULL) return 0;
    memcpy(text, value->data, length);
    text[length] = '\0';
    *out = text;
    return 1;
}

/* Each of the five values is required. The zeroed start lets settingsFree release the texts read
   before a failure. */
int regKeyToSettings(const RegKey* key, ProxyConfigSettings* out) {
    ProxyConfigSettings settings;
    memset(&settings, 0, sizeof settings);
    if (!dwordOf(key, NAME_FLAGS, &settings.connectionFlags) || !textValueOf(key, NAME_PROXY, &settings.proxy) ||
        !textValueOf(key, NAME_BYPASS, &settings.bypass) || !textValueOf(key, NAME_URL, &settings.autoConfigUrl) ||
        !dwordOf(key, NAME_AUTODETECT, &settings.autoDetectFlags)) {
        settingsFree(&settings);
        return 0;
    }
    *out = settings;
    return 1;
}

/* May fail with one of its two allocations made; regSettingsToKey then frees the whole key, so
   nothing is freed here. */
static int setDword(RegValue* value, const char* name, uint32_t number) {
    value->name = strdup(name);
    value->type = REGSTORE_REG_DWORD;
    value->size = 4;
    value->data = malloc(4);
    if (value->name == NULL || value->data == NULL) return 0;
    writeU32(value->data, number);
    return 1;
}

static int setText(RegValue* value, const char* name, const char* text) {
    size_t length = strlen(textOf(text));
    /* The limit covers the closing NUL, which is stored as part of the data: an empty text has
       size 1. */
    if (length + 1 > REGSTORE_MAX_DATA) return 0;
    value->name = strdup(name);
    value->type = REGSTORE_REG_SZ;
    value->size = (uint32_t)(length + 1);
    value->data = malloc(length + 1);
    if (value->name == NULL || value->data == NULL) return 0;
    memcpy(value->data, textOf(text), length + 1);
    return 1;
}

int regSettingsToKey(const ProxyConfigSettings* settings, RegKey* out) {
    RegKey key;
    /* The full count is set at once, so that regFreeKey reaches each value; those not yet filled
       are zero from calloc. */
    key.count = 5;
    key.values = calloc(5, sizeof(RegValue));
    if (key.values == NULL) return 0;
    /* The order in which the values are written. */
    if (!setDword(&key.values[0], NAME_FLAGS, settings->connectionFlags) ||
        !setText(&key.values[1], NAME_PROXY, settings->proxy) ||
        !setText(&key.values[2], NAME_BYPASS, settings->bypass) ||
        !setText(&key.values[3], NAME_URL, settings->autoConfigUrl) ||
        !setDword(&key.values[4], NAME_AUTODETECT, settings->autoDetectFlags)) {
        regFreeKey(&key);
        return 0;
    }
    *out = key;
    return 1;
}

/* ---- files ---- */

char* regKeyFile(const char* storeDirectory, const char* keyPath) {
    /* An absolute directory is required, so the file does not depend on the process's working
       directory. */
    if (storeDirectory == NULL || storeDirectory[0] != '/' || keyPath == NULL || keyPath[0] == '\0') return NULL;
    /* A backslash is swapped for one slash, so the key path keeps its length. In the store "/s",
       the key "A\B" becomes "/s/registry/A/B.key". */
    size_t size = strlen(storeDirectory) + strlen("/registry/") + strlen(keyPath) + strlen(".key") + 1;
    char* path = malloc(size);
    if (path == NULL) return NULL;
    strcpy(path, storeDirectory);
    strcat(path, "/registry/");
    char* at = path + strlen(path);
    /* Each element of the key path becomes a directory; none may leave the
       store or be empty. */
    const char* element = keyPath;
    while (*element != '\0') {
        const char* end = strchr(element, '\\');
        size_t length = end != NULL ? (size_t)(end - element) : strlen(element);
        if (length == 0 || (length == 1 && element[0] == '.') || (length == 2 && element[0] == '.' && element[1] == '.') ||
            memchr(element, '/', length) != NULL) {
            free(path);
            return NULL;
        }
        memcpy(at, element, length);
        at += length;
        if (end == NULL) break;
        *at++ = '/';
        element = end + 1;
        /* A trailing backslash would end the loop without its empty element being checked, so it
           is refused here. */
        if (*element == '\0') {
            free(path);
            return NULL;
        }
    }
    strcpy(at, ".key");
    return path;
}

static int makeParents(char* file) {
    /* Starts after the leading slash and cuts the path at each later one: "/a/b/c.key" makes "/a"
       and then "/a/b". The path is restored after each step, so the caller can go on using it. */
    for (char* p = file + 1; *p != '\0'; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        int rc = mkdir(file, 0700);
        /* An existing directory is the normal case after the first save, so EEXIST is no failure. */
        int error = errno;
        *p = '/';
        if (rc != 0 && error != EEXIST) return 0;
    }
    return 1;
}

static int readWhole(const char* file, unsigned char** out, size_t* outSize) {
    int fd;
    do {
        /* O_NOFOLLOW refuses a link as the last element. O_NONBLOCK keeps the open from waiting on
           a pipe, which the check for a regular file then turns away. */
        fd = open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return 0;
    struct stat st;
    /* Checked on the open descriptor, so the test and the reads concern the same file. */
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || (uint64_t)st.st_size > REGSTORE_MAX_FILE) {
        close(fd);
        return 0;
    }
    /* The spare byte reveals growth: a 100-byte file gets 101 bytes, and a read that fills them
       all shows that it is no longer the file measured. */
    size_t capacity = (size_t)st.st_size + 1;
    unsigned char* buffer = malloc(capacity);
    if (buffer == NULL) {
        close(fd);
        return 0;
    }
    size_t size = 0;
    for (;;) {
        if (size == capacity) {
            /* The file grew meanwhile: larger than it may be. */
            free(buffer);
            close(fd);
            return 0;
        }
        ssize_t n = read(fd, buffer + size, capacity - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            free(buffer);
            close(fd);
            return 0;
        }
        if (n == 0) break;
        size += (size_t)n;
    }
    close(fd);
    *out = buffer;
    *outSize = size;
    return 1;
}

/* A write may take only part of the data, so the loop goes on from where it stopped. */
static int writeAll(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        data += n;
        size -= (size_t)n;
    }
    return 1;
}

/* A rename or removal is an entry in the directory, which needs its own fsync to last through a
   crash. Failures are ignored, as the change itself is already made. */
static void syncDirectoryOf(const char* file) {
    char* copy = strdup(file);
    if (copy == NULL) return;
    char* slash = strrchr(copy, '/');
    if (slash != NULL && slash != copy) {
        *slash = '\0';
        int fd = open(copy, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }
    free(copy);
}

/* Readers see either the old file or the whole new one, because the data goes to a temporary file
   that is renamed over the target. That file lies in the same directory, since a rename cannot
   cross file systems. */
static int writeReplacing(const char* file, const unsigned char* data, size_t size) {
    size_t length = strlen(file);
    char* temp = malloc(length + 8);
    if (temp == NULL) return 0;
    memcpy(temp, file, length);
    memcpy(temp + length, ".XXXXXX", 8);
    int fd = mkostemp(temp, O_CLOEXEC);
    if (fd < 0) {
        free(temp);
        return 0;
    }
    /* The data must be on disk before the rename; otherwise a crash could leave the new name with
       incomplete content. */
    int ok = writeAll(fd, data, size) && fsync(fd) == 0;
    if (close(fd) != 0) ok = 0;
    if (ok && rename(temp, file) != 0) ok = 0;
    /* After a failure the old file is still in place and only the temporary one is removed. */
    if (!ok) unlink(temp);
    free(temp);
    if (ok) syncDirectoryOf(file);
    return ok;
}

/* Gives 0 alike for an absent, unreadable or malformed key; regKeyExists tells absent from
   malformed. */
int regLoadSettings(const char* storeDirectory, const char* keyPath, ProxyConfigSettings* out) {
    char* file = regKeyFile(storeDirectory, keyPath);
    if (file == NULL) return 0;
    unsigned char* data = NULL;
    size_t size = 0;
    int ok = readWhole(file, &data, &size);
    free(file);
    if (!ok) return 0;
    RegKey key;
    ok = regParseKey(data, size, &key);
    free(data);
    if (!ok) return 0;
    ok = regKeyToSettings(&key, out);
    regFreeKey(&key);
    return ok;
}

int regSaveSettings(const char* storeDirectory, const char* keyPath, const ProxyConfigSettings* settings) {
    char* file = regKeyFile(storeDirectory, keyPath);
    if (file == NULL) return 0;
    RegKey key;
    unsigned char* data = NULL;
    size_t size = 0;
    int ok = regSettingsToKey(settings, &key);
    if (ok) {
        ok = regFormatKey(&key, &data, &size);
        regFreeKey(&key);
    }
    /* The directories are made only once the record has proved writable, so a refused record
       leaves no trace on disk. */
    if (ok) ok = makeParents(file) && writeReplacing(file, data, size);
    free(data);
    free(file);
    return ok;
}

/* Removes only the key's file; its directories stay. An absent key gives 0. */
int regDeleteKey(const char* storeDirectory, const char* keyPath) {
    char* file = regKeyFile(storeDirectory, keyPath);
    if (file == NULL) return 0;
    int ok = unlink(file) == 0;
    if (ok) syncDirectoryOf(file);
    free(file);
    return ok;
}

/* Opens the file without reading it, so a damaged record counts as existing. readCurrent relies on
   this to fail on such a record instead of taking the defaults. */
int regKeyExists(const char* storeDirectory, const char* keyPath) {
    char* file = regKeyFile(storeDirectory, keyPath);
    if (file == NULL) return 0;
    int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    free(file);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}
