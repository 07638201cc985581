/*
 * The proxy-settings support library: reads and writes the user's current
 * proxy settings and keeps two saved copies of them, Backup (the user's
 * settings before the engine changed them) and Override (the settings the
 * engine installed), so that the engine can put the user's settings back at
 * exit or on uninstall.
 *
 * On Linux the current settings are the desktop's GSettings schema
 * org.gnome.system.proxy, reached through GIO once the schema is known to be
 * installed; where it is not, they live in the library's own store. The
 * saved copies always live in that store: one file per registry-style key
 * path below "registry" in the store directory (by default ".korvane" in the
 * user's home), each holding the five typed values of a settings record.
 *
 * Every function returns PROXYCONFIG_OK (1) on success and PROXYCONFIG_FAIL
 * (0) on failure. The library takes no locks: the caller never runs two of
 * its functions at once.
 */
#ifndef PROXYCONFIG_H
#define PROXYCONFIG_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(PROXYCONFIG_BUILD)
#    define PROXYCONFIG_API __declspec(dllexport)
#  else
#    define PROXYCONFIG_API __declspec(dllimport)
#  endif
#else
#  define PROXYCONFIG_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define PROXYCONFIG_OK 1
#define PROXYCONFIG_FAIL 0

/* Connection flags. */
#define PROXYCONFIG_TYPE_DIRECT 0x1u
#define PROXYCONFIG_TYPE_PROXY 0x2u
#define PROXYCONFIG_TYPE_AUTO_PROXY_URL 0x4u
#define PROXYCONFIG_TYPE_AUTO_DETECT 0x8u

/*
 * One settings record. The texts are NUL-terminated narrow strings; a null
 * text counts as empty. A record filled by the library owns texts allocated
 * by it: release them with proxyconfigFreeSettings.
 */
typedef struct ProxyConfigSettings {
    uint32_t connectionFlags;
    char* proxy;
    char* bypass;
    char* autoConfigUrl;
    uint32_t autoDetectFlags;
} ProxyConfigSettings;

/* The current settings. */
PROXYCONFIG_API int32_t getProxySettings(ProxyConfigSettings* out);
PROXYCONFIG_API int32_t setProxySettings(const ProxyConfigSettings* settings);

/*
 * Saves the current settings as Backup, installs the desired ones and saves
 * them as Override; a failure puts the earlier settings and keys back.
 */
PROXYCONFIG_API int32_t overrideProxySettings(const ProxyConfigSettings* desired);
/*
 * Restores Backup unless the current settings were changed after the
 * override, then deletes both keys. Without a Backup it fails and changes
 * nothing.
 */
PROXYCONFIG_API int32_t rollbackProxySettings(void);

PROXYCONFIG_API int32_t getBackupSettings(ProxyConfigSettings* out);
PROXYCONFIG_API int32_t setBackupSettings(const ProxyConfigSettings* settings);
PROXYCONFIG_API int32_t clearBackupSettings(void);
PROXYCONFIG_API int32_t isBackupSet(void);
PROXYCONFIG_API int32_t getOverrideSettings(ProxyConfigSettings* out);
PROXYCONFIG_API int32_t setOverrideSettings(const ProxyConfigSettings* settings);
PROXYCONFIG_API int32_t clearOverrideSettings(void);
PROXYCONFIG_API int32_t isOverrideSet(void);

/*
 * "WinInet Version <major>.<minor>" into buffer (NUL-terminated); on Linux
 * the version of the GLib in use. Fails when the buffer is too small.
 */
PROXYCONFIG_API int32_t getWinInetVersion(char* buffer, size_t size);

/* Releases the texts of a record the library filled and empties it. */
PROXYCONFIG_API void proxyconfigFreeSettings(ProxyConfigSettings* settings);

/*
 * The directory of the library's store for the calls that follow (the
 * engine passes its data directory before each call); null or empty goes
 * back to the default, ".korvane" in $HOME (else the account's home).
 * Fails for a relative path.
 */
PROXYCONFIG_API int32_t proxyconfigSetStoreDirectory(const char* directory);

/* 1 when the current settings are GSettings', 0 when they are the store's. */
PROXYCONFIG_API int32_t proxyconfigUsesGSettings(void);

#ifdef __cplusplus
}
#endif

#endif
