/*
 * The text forms of a settings record's proxy and bypass fields, and their
 * meaning as the desktop's separate settings.
 *
 * Proxy text: entries separated by ";" or blanks. An entry is either an
 * endpoint alone, which stands for the http, https and ftp proxies, or
 * "scheme=endpoint" for one of http, https, ftp and socks (letter case
 * ignored; each scheme at most once). An endpoint is a host, optionally
 * followed by ":" and a port of 1 to 65535 (an empty port means none); a host
 * holding ":" (an IPv6 address) is written in brackets. Hosts hold no blank,
 * control character, ";", "=", "[", "]" and, outside brackets, no ":".
 * Written back, the three equal proxies of a lone endpoint become that
 * endpoint again; otherwise each proxy set becomes "scheme=endpoint", in the
 * order http, https, ftp, socks, joined by ";".
 *
 * Bypass text: hosts separated by ";", each trimmed of blanks; empty ones
 * are dropped. Written back, the hosts are joined by ";"; a host that could
 * not come back the same way (holding ";", a control character, or blanks at
 * either end) cannot be written.
 *
 * The parsers take any bytes and fail cleanly; what they accept is written
 * back to a text that parses to the same value.
 */
#ifndef PROXYCONFIG_PROXYTEXT_H
#define PROXYCONFIG_PROXYTEXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { PROXY_HTTP = 0, PROXY_HTTPS = 1, PROXY_FTP = 2, PROXY_SOCKS = 3, PROXY_SCHEMES = 4 };

/* The scheme names in index order. */
extern const char* const PROXY_SCHEME_NAMES[PROXY_SCHEMES];

typedef struct ProxyEndpoint {
    char* host;   /* malloc'ed; null or empty: no proxy for the scheme */
    int32_t port; /* 0: none */
} ProxyEndpoint;

typedef struct ProxyServers {
    ProxyEndpoint servers[PROXY_SCHEMES];
} ProxyServers;

/* 1 and filled servers (every host allocated, empty where unset), else 0. */
int proxyTextParse(const char* text, ProxyServers* out);
/*
 * The text of the servers (malloc'ed), or null when a host cannot stand in
 * it. A scheme whose host is empty is left out whatever its port.
 */
char* proxyTextFormat(const ProxyServers* servers);
void proxyServersFree(ProxyServers* servers);
/* Whether a host can stand in a proxy text. */
int proxyHostWritable(const char* host);

/* The hosts of a bypass text: 1 and a malloc'ed, null-terminated array. */
int bypassParse(const char* text, char*** out, size_t* count);
/* The text of a host list (empty hosts skipped), or null when one cannot be written. */
char* bypassFormat(char* const* hosts, size_t count);
void bypassFree(char** hosts, size_t count);

#ifdef __cplusplus
}
#endif

#endif
