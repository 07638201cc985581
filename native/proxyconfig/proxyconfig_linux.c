/*
 * The proxy-settings support library for Linux: the current settings are
 * the desktop's GSettings where the schema is installed, else a key of the
 * library's store; Backup and Override are keys of that store.
 */
#define _GNU_SOURCE
#include "proxyconfig.h"

#include "gsettings_linux.h"
#include "regstore.h"

#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* Reads, writes, overrides and rolls back a user's proxy settings. Readers go through readCurrent,
   which takes the desktop's values and adds the stored auto-detect flags, or falls back to the
   stored record; writers go through writeCurrent, which changes the desktop first and the store
   second. overrideProxySettings saves the settings in force under Backup and the new ones under
   Override, and rollbackProxySettings uses both to decide whether to restore. Only the chosen
   store directory is kept in memory; settings are loaded afresh from the desktop or the store. */
#define APPLICATION_KEY "Software\\Ravaziv Adazizod\\Tandrix"
/* Settings to return to; rollbackProxySettings fails without this record. */
static const char* const BACKUP_KEY = APPLICATION_KEY "\\Backup";
/* What the override wrote; rollbackProxySettings compares it with the current settings to notice
   later changes. */
static const char* const OVERRIDE_KEY = APPLICATION_KEY "\\Override";
/*
 * The record last written as the current settings. With GSettings it keeps
 * the auto-detect flags, which the desktop lacks; without, it is the
 * current settings.
 */
static const char* const CURRENT_KEY = APPLICATION_KEY "\\Current";

/* The settings a fresh account has: direct connections only. */
static const uint32_t DEFAULT_CONNECTION_FLAGS = PROXYCONFIG_TYPE_DIRECT;

/* Owned here and read without a lock, so set the directory before other threads use the library.
   Null selects the directory under the home. */
static char* configuredDirectory = NULL;

/* The store directory for this call (malloc'ed), or null when there is no home. */
static char* storeDirectory(void) {
    if (configuredDirectory != NULL) return strdup(configuredDirectory);
    const char* home = getenv("HOME");
    char* fromAccount = NULL;
    /* A relative HOME is ignored, since regKeyFile accepts only absolute directories; the account
       database is asked instead. */
    if (home == NULL || home[0] != '/') {
        struct passwd entry;
        struct passwd* found = NULL;
        /* The strings of the entry lie in this buffer, so the directory is duplicated before the
           block ends. An entry too large for it makes the lookup fail, which leaves no home. */
        char buffer[4096];
        if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != NULL &&
            found->pw_dir != NULL && found->pw_dir[0] == '/')
            fromAccount = strdup(found->pw_dir);
        home = fromAccount;
    }
    if (home == NULL) return NULL;
    /* Trailing slashes go, but at least one character stays: "/home/u//" gives "/home/u/.korvane". */
    size_t length = strlen(home);
    while (length > 1 && home[length - 1] == '/') length--;
    char* directory = malloc(length + strlen("/.korvane") + 1);
    if (directory != NULL) {
        memcpy(directory, home, length);
        strcpy(directory + length, "/.korvane");
    }
    free(fromAccount);
    return directory;
}

/* Null or an empty text goes back to the directory under the home; a relative path is refused. The
   copy is made before the old text is freed, so a failure leaves the earlier choice in place. */
PROXYCONFIG_API int32_t proxyconfigSetStoreDirectory(const char* directory) {
    if (directory != NULL && directory[0] != '\0' && directory[0] != '/') return PROXYCONFIG_FAIL;
    char* copy = NULL;
    if (directory != NULL && directory[0] != '\0') {
        copy = strdup(directory);
        if (copy == NULL) return PROXYCONFIG_FAIL;
    }
    free(configuredDirectory);
    configuredDirectory = copy;
    return PROXYCONFIG_OK;
}

PROXYCONFIG_API int32_t proxyconfigUsesGSettings(void) { return gsAvailable() ? 1 : 0; }

PROXYCONFIG_API void proxyconfigFreeSettings(ProxyConfigSettings* settings) { settingsFree(settings); }

/* ---- keys ---- */

static int loadKey(const char* keyPath, ProxyConfigSettings* out) {
    /* The directory is worked out anew for each access, so a changed choice counts from the next
       one on. */
    char* store = storeDirectory();
    int ok = store != NULL && regLoadSettings(store, keyPath, out);
    free(store);
    return ok;
}

static int saveKey(const char* keyPath, const ProxyConfigSettings* settings) {
    char* store = storeDirectory();
    int ok = store != NULL && regSaveSettings(store, keyPath, settings);
    free(store);
    return ok;
}

static int deleteKey(const char* keyPath) {
    char* store = storeDirectory();
    int ok = store != NULL && regDeleteKey(store, keyPath);
    free(store);
    return ok;
}

static int keyExists(const char* keyPath) {
    char* store = storeDirectory();
    int ok = store != NULL && regKeyExists(store, keyPath);
    free(store);
    return ok;
}

/* ---- the current settings ---- */

static int readCurrent(ProxyConfigSettings* out) {
    if (gsAvailable()) {
        ProxyConfigSettings read;
        if (!gsRead(&read)) return 0;
        ProxyConfigSettings beside;
        /* A Current record that cannot be loaded is no failure here: the flags then stay as gsRead
           left them. */
        if (loadKey(CURRENT_KEY, &beside)) {
            read.autoDetectFlags = beside.autoDetectFlags;
            settingsFree(&beside);
        }
        *out = read;
        return 1;
    }
    if (loadKey(CURRENT_KEY, out)) return 1;
    /* A store that was never written holds the defaults; one that cannot be
       read is no setting to go on from. */
    if (keyExists(CURRENT_KEY)) return 0;
    /* The literals must not reach settingsFree, so the caller gets malloc'ed copies of them. */
    ProxyConfigSettings defaults = {DEFAULT_CONNECTION_FLAGS, (char*)"", (char*)"", (char*)"", 0};
    return settingsCopy(&defaults, out);
}

/* The store is not touched when the desktop refuses the settings. If the store fails after the
   desktop took them, the result is 0 although the desktop has changed, so overrideProxySettings
   writes the old settings back even after a failed write. */
static int writeCurrent(const ProxyConfigSettings* settings) {
    if (gsAvailable() && !gsWrite(settings)) return 0;
    return saveKey(CURRENT_KEY, settings);
}

/* ---- the operations ---- */

static int fill(int ok, ProxyConfigSettings* read, ProxyConfigSettings* out) {
    /* The texts pass to the caller, who releases them with proxyconfigFreeSettings; on failure the
       caller's record stays untouched. The getters load the record while the arguments are
       evaluated, so it is filled before this body runs. */
    if (!ok) return PROXYCONFIG_FAIL;
    *out = *read;
    return PROXYCONFIG_OK;
}

PROXYCONFIG_API int32_t getProxySettings(ProxyConfigSettings* out) {
    if (out == NULL) return PROXYCONFIG_FAIL;
    ProxyConfigSettings read;
    return fill(readCurrent(&read), &read, out);
}

PROXYCONFIG_API int32_t setProxySettings(const ProxyConfigSettings* settings) {
    if (settings == NULL) return PROXYCONFIG_FAIL;
    return writeCurrent(settings) ? PROXYCONFIG_OK : PROXYCONFIG_FAIL;
}

/* The order of the steps matters: the backup is stored before the current settings change, so an
   interruption after that still leaves something to roll back to. The Override record comes last;
   without it a rollback restores the backup with no comparison. */
PROXYCONFIG_API int32_t overrideProxySettings(const ProxyConfigSettings* desired) {
    if (desired == NULL) return PROXYCONFIG_FAIL;
    ProxyConfigSettings before;
    if (!readCurrent(&before)) return PROXYCONFIG_FAIL;
    ProxyConfigSettings backup, override, current;
    /* Remembered so that a failure can put back the earlier records, or delete keys that had none. */
    int hadBackup = loadKey(BACKUP_KEY, &backup);
    int hadOverride = loadKey(OVERRIDE_KEY, &override);
    /* The reasons stay here; the engine sees only that the override failed. */
    const char* reason = NULL;
    int haveCurrent = readCurrent(&current);
    if (!haveCurrent) {
        reason = "Unable to get current settings";
    } else if (!saveKey(BACKUP_KEY, &current)) {
        reason = "Unable to backup settings";
    } else if (!writeCurrent(desired)) {
        reason = "Unable to set current settings";
    } else if (!saveKey(OVERRIDE_KEY, desired)) {
        reason = "Unable to save override settings";
    }
    if (reason != NULL) {
        /* Everything as it was; the repairs' own failures change nothing more. */
        writeCurrent(&before);
        if (hadBackup) saveKey(BACKUP_KEY, &backup);
        else deleteKey(BACKUP_KEY);
        if (hadOverride) saveKey(OVERRIDE_KEY, &override);
        else deleteKey(OVERRIDE_KEY);
    }
    /* A failed load leaves its record uninitialised, so only the loaded ones may be freed. */
    if (haveCurrent) settingsFree(&current);
    if (hadBackup) settingsFree(&backup);
    if (hadOverride) settingsFree(&override);
    settingsFree(&before);
    return reason == NULL ? PROXYCONFIG_OK : PROXYCONFIG_FAIL;
}

/* Restores the backup unless the settings changed since the override. If the override wrote X and
   the current settings are now Y, Y stays, both records are deleted and the result is still
   PROXYCONFIG_OK. Without a readable Override record or current settings, the backup is written. */
PROXYCONFIG_API int32_t rollbackProxySettings(void) {
    ProxyConfigSettings backup;
    if (!loadKey(BACKUP_KEY, &backup)) return PROXYCONFIG_FAIL;
    ProxyConfigSettings override, current;
    int keepCurrent = 0;
    if (loadKey(OVERRIDE_KEY, &override)) {
        if (readCurrent(&current)) {
            /* Changed after the override (by the user or another program):
               the later settings stay. */
            keepCurrent = !settingsEqual(&current, &override);
            settingsFree(&current);
        }
        settingsFree(&override);
    }
    /* Returning before the deletions keeps both records, so the rollback can be tried again. */
    if (!keepCurrent && !writeCurrent(&backup)) {
        settingsFree(&backup);
        return PROXYCONFIG_FAIL;
    }
    settingsFree(&backup);
    deleteKey(BACKUP_KEY);
    deleteKey(OVERRIDE_KEY);
    return PROXYCONFIG_OK;
}

PROXYCONFIG_API int32_t getBackupSettings(ProxyConfigSettings* out) {
    if (out == NULL) return PROXYCONFIG_FAIL;
    ProxyConfigSettings read;
    return fill(loadKey(BACKUP_KEY, &read), &read, out);
}

/* Changes only the stored record, not the settings in force. */
PROXYCONFIG_API int32_t setBackupSettings(const ProxyConfigSettings* settings) {
    return settings != NULL && saveKey(BACKUP_KEY, settings) ? PROXYCONFIG_OK : PROXYCONFIG_FAIL;
}

/* Fails when there is no backup, because deleting an absent key counts as a failure. */
PROXYCONFIG_API int32_t clearBackupSettings(void) { return deleteKey(BACKUP_KEY) ? PROXYCONFIG_OK : PROXYCONFIG_FAIL; }

/* Tests only that the key's file opens; getBackupSettings can still fail on a damaged record. */
PROXYCONFIG_API int32_t isBackupSet(void) { return keyExists(BACKUP_KEY) ? 1 : 0; }

PROXYCONFIG_API int32_t getOverrideSettings(ProxyConfigSettings* out) {
    if (out == NULL) return PROXYCONFIG_FAIL;
    ProxyConfigSettings read;
    return fill(loadKey(OVERRIDE_KEY, &read), &read, out);
}

PROXYCONFIG_API int32_t setOverrideSettings(const ProxyConfigSettings* settings) {
    return settings != NULL && saveKey(OVERRIDE_KEY, settings) ? PROXYCONFIG_OK : PROXYCONFIG_FAIL;
}

PROXYCONFIG_API int32_t clearOverrideSettings(void) {
    return deleteKey(OVERRIDE_KEY) ? PROXYCONFIG_OK : PROXYCONFIG_FAIL;
}

PROXYCONFIG_API int32_t isOverrideSet(void) { return keyExists(OVERRIDE_KEY) ? 1 : 0; }

/* The size must include the closing NUL: "WinInet Version 0.0" has 19 characters and needs 20
   bytes. A shorter buffer gets a cut text and PROXYCONFIG_FAIL. */
PROXYCONFIG_API int32_t getWinInetVersion(char* buffer, size_t size) {
    if (buffer == NULL) return PROXYCONFIG_FAIL;
    unsigned major = 0, minor = 0;
    gsGlibVersion(&major, &minor);
    int n = snprintf(buffer, size, "WinInet Version %u.%u", major, minor);
    return n >= 0 && (size_t)n < size ? PROXYCONFIG_OK : PROXYCONFIG_FAIL;
}
