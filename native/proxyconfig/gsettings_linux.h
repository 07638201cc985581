/*
 * The desktop's current proxy settings: GSettings org.gnome.system.proxy
 * (mode, autoconfig-url, ignore-hosts) and its children http, https, ftp and
 * socks (host, port), through GIO.
 *
 * Modes and connection flags: "none" reads as 0x1 (direct), "manual" as 0x3
 * (direct and proxy), "auto" as 0x5 (direct and script URL) when a URL is
 * set and as 0x9 (direct and detection) when none is. Writing, the URL flag
 * wins, then the proxy flag, then detection; without any of them the mode is
 * "none". The proxy, bypass and URL fields are written and read whatever the
 * mode. The auto-detect flags have no GSettings counterpart: the caller
 * keeps them.
 */
#ifndef PROXYCONFIG_GSETTINGS_LINUX_H
#define PROXYCONFIG_GSETTINGS_LINUX_H

#include "proxyconfig.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the schema and its children, with the keys used, are installed. */
int gsAvailable(void);
/* The settings (auto-detect flags 0); 0 when a value cannot stand in a record. */
int gsRead(ProxyConfigSettings* out);
/* Writes what differs; 0 when a key is not writable or a text cannot be read. */
int gsWrite(const ProxyConfigSettings* settings);
/* The version of GLib in use. */
void gsGlibVersion(unsigned* major, unsigned* minor);

#ifdef __cplusplus
}
#endif

#endif
