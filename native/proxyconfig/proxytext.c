/* The proxy and bypass texts of the proxy-settings library. */
#define _GNU_SOURCE
#include "proxytext.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Turns proxy and bypass texts into structures and back. proxyTextParse cuts the text into
   entries, hands each endpoint to parseEndpoint and spreads a lone endpoint over the schemes not
   named; proxyTextFormat goes the other way and picks the short form where it says the same. Both
   directions use hostByteOk, so they agree on which hosts are allowed. The bypass functions treat
   a list split at ";" likewise. Results are malloc'ed, and a failed parse frees its partial result
   and leaves the output arguments untouched. The order of these names must match the PROXY_
   indexes. */
const char* const PROXY_SCHEME_NAMES[PROXY_SCHEMES] = {"http", "https", "ftp", "socks"};

/* A tab is also a control character, so the bypass code trims it at the ends of a host but refuses
   it inside. */
static int isBlank(char c) { return c == ' ' || c == '\t'; }

static int isSeparator(char c) { return c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/* The byte is taken unsigned, so bytes from 0x80 up, as in UTF-8 text, do not count as control
   characters. */
static int isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

/* Refuses the bytes that have a meaning of their own in a proxy text. A colon passes only within
   brackets, where it cannot be taken for the start of a port. */
static int hostByteOk(unsigned char c, int bracketed) {
    if (isControl(c) || c == ' ' || c == ';' || c == '=' || c == '[' || c == ']') return 0;
    return bracketed || c != ':';
}

int proxyHostWritable(const char* host) {
    if (host == NULL || host[0] == '\0') return 0;
    /* A host with a colon is judged as a bracketed one, because appendEndpoint will put brackets
       around it. */
    int colon = strchr(host, ':') != NULL;
    for (const unsigned char* p = (const unsigned char*)host; *p != '\0'; ++p)
        if (!hostByteOk(*p, colon)) return 0;
    return 1;
}

/* Frees the hosts but not the structure, and resets them, so a second call does nothing. */
void proxyServersFree(ProxyServers* servers) {
    if (servers == NULL) return;
    for (int i = 0; i < PROXY_SCHEMES; ++i) {
        free(servers->servers[i].host);
        servers->servers[i].host = NULL;
        servers->servers[i].port = 0;
    }
}

static char* copyRange(const char* start, size_t length) {
    char* text = malloc(length + 1);
    if (text == NULL) return NULL;
    memcpy(text, start, length);
    text[length] = '\0';
    return text;
}

/* "" (none), or 1 to 65535 in at most five digits. */
static int parsePort(const char* start, size_t length, int32_t* out) {
    if (length == 0) {
        *out = 0;
        return 1;
    }
    /* Five digits reach at most 99999, so the sum cannot overflow; the range test then rejects
       65536. Leading zeros pass: "00080" gives 80, while "0" is refused. */
    if (length > 5) return 0;
    int32_t port = 0;
    for (size_t i = 0; i < length; ++i) {
        if (start[i] < '0' || start[i] > '9') return 0;
        port = port * 10 + (start[i] - '0');
    }
    if (port < 1 || port > 65535) return 0;
    *out = port;
    return 1;
}

/* Splits an entry of the given length, which is not NUL-terminated, into host and port.
   "[::1]:3128" gives the host "::1" and the rest ":3128", hence port 3128; "proxy:" gives port 0.
   The output is written only on success. */
static int parseEndpoint(const char* start, size_t length, ProxyEndpoint* out) {
    const char* host;
    size_t hostLength;
    const char* rest;
    int bracketed = 0;
    if (length > 0 && start[0] == '[') {
        const char* close = memchr(start, ']', length);
        if (close == NULL) return 0;
        host = start + 1;
        hostLength = (size_t)(close - host);
        rest = close + 1;
        bracketed = 1;
        /* Brackets are for hosts with a colon only, so that the text comes back alike. */
        if (memchr(host, ':', hostLength) == NULL) return 0;
    } else {
        const char* colon = memchr(start, ':', length);
        host = start;
        hostLength = colon != NULL ? (size_t)(colon - start) : length;
        rest = start + hostLength;
    }
    /* An unbracketed "::1" ends here: its first colon is at position 0, so the host is empty. */
    if (hostLength == 0) return 0;
    for (size_t i = 0; i < hostLength; ++i)
        if (!hostByteOk((unsigned char)host[i], bracketed)) return 0;
    size_t restLength = (size_t)(start + length - rest);
    int32_t port = 0;
    if (restLength > 0) {
        /* After a closing bracket anything but a colon is an error, so "[::1]x" is refused. */
        if (rest[0] != ':' || !parsePort(rest + 1, restLength - 1, &port)) return 0;
    }
    char* copy = copyRange(host, hostLength);
    if (copy == NULL) return 0;
    out->host = copy;
    out->port = port;
    return 1;
}

int proxyTextParse(const char* text, ProxyServers* out) {
    ProxyServers servers;
    memset(&servers, 0, sizeof servers);
    /* Kept apart until the whole text is read, so a lone endpoint may stand before or after the
       explicit ones. "p:8080;https=s:443" gives http and ftp p:8080, https s:443 and an empty
       socks. */
    ProxyEndpoint common = {NULL, 0};
    int explicitSet[PROXY_SCHEMES] = {0, 0, 0, 0};
    const char* p = text != NULL ? text : "";
    while (*p != '\0') {
        while (*p != '\0' && isSeparator(*p)) ++p;
        if (*p == '\0') break;
        const char* start = p;
        while (*p != '\0' && !isSeparator(*p)) ++p;
        size_t length = (size_t)(p - start);
        const char* equals = memchr(start, '=', length);
        if (equals == NULL) {
            /* One endpoint for all: only once, and the explicit ones win. */
            if (common.host != NULL || !parseEndpoint(start, length, &common)) goto bad;
            continue;
        }
        size_t nameLength = (size_t)(equals - start);
        int scheme = -1;
        /* The lengths must agree as well: comparing only four letters, "http" would also match
           "https". */
        for (int i = 0; i < PROXY_SCHEMES; ++i)
            if (strlen(PROXY_SCHEME_NAMES[i]) == nameLength && strncasecmp(start, PROXY_SCHEME_NAMES[i], nameLength) == 0)
                scheme = i;
        if (scheme < 0 || explicitSet[scheme]) goto bad;
        if (!parseEndpoint(equals + 1, length - nameLength - 1, &servers.servers[scheme])) goto bad;
        explicitSet[scheme] = 1;
    }
    if (common.host != NULL) {
        /* Stops at ftp: a lone endpoint never sets socks. Each scheme gets its own copy of the
           host, since proxyServersFree frees them one by one. */
        for (int i = PROXY_HTTP; i <= PROXY_FTP; ++i) {
            if (explicitSet[i]) continue;
            servers.servers[i].host = strdup(common.host);
            servers.servers[i].port = common.port;
            if (servers.servers[i].host == NULL) goto bad;
        }
    }
    for (int i = 0; i < PROXY_SCHEMES; ++i) {
        if (servers.servers[i].host == NULL) {
            servers.servers[i].host = strdup("");
            if (servers.servers[i].host == NULL) goto bad;
        }
    }
    free(common.host);
    *out = servers;
    return 1;
bad:
    /* Right at any stage: the servers began zeroed, and parseEndpoint stores a host only when it
       succeeds. */
    free(common.host);
    proxyServersFree(&servers);
    return 0;
}

/* An empty host means no proxy, whatever the port, so two unset endpoints are not the same for
   sameEndpoint. */
static int isSet(const ProxyEndpoint* e) { return e->host != NULL && e->host[0] != '\0'; }

static int sameEndpoint(const ProxyEndpoint* a, const ProxyEndpoint* b) {
    return isSet(a) && isSet(b) && strcmp(a->host, b->host) == 0 && a->port == b->port;
}

/* Appends the endpoint; returns the new length or 0 when it does not fit. */
static size_t appendEndpoint(char* buffer, size_t at, size_t capacity, const ProxyEndpoint* e) {
    /* Without brackets the host's own colons would be read back as the start of a port. */
    int bracket = strchr(e->host, ':') != NULL;
    int n = e->port > 0 ? snprintf(buffer + at, capacity - at, bracket ? "[%s]:%d" : "%s:%d", e->host, (int)e->port)
                        : snprintf(buffer + at, capacity - at, bracket ? "[%s]" : "%s", e->host);
    if (n < 0 || (size_t)n >= capacity - at) return 0;
    return at + (size_t)n;
}

/* Checks and measures the hosts first, then writes. Three equal endpoints for http, https and ftp
   become one lone endpoint, but only with socks unset, since a lone entry beside "socks=" is not a
   form written here. */
char* proxyTextFormat(const ProxyServers* servers) {
    size_t capacity = 1;
    for (int i = 0; i < PROXY_SCHEMES; ++i) {
        const ProxyEndpoint* e = &servers->servers[i];
        if (!isSet(e)) continue;
        if (!proxyHostWritable(e->host) || e->port < 0 || e->port > 65535) return NULL;
        /* Room for the longest additions: ";" (1), "https=" (6), brackets (2) and ":65535" (6)
           make 15. The initial 1 is for the closing NUL, which also serves when no proxy is set
           and the text is empty. */
        capacity += strlen(e->host) + 16;
    }
    char* buffer = malloc(capacity);
    if (buffer == NULL) return NULL;
    buffer[0] = '\0';
    const ProxyEndpoint* s = servers->servers;
    if (sameEndpoint(&s[PROXY_HTTP], &s[PROXY_HTTPS]) && sameEndpoint(&s[PROXY_HTTP], &s[PROXY_FTP]) &&
        !isSet(&s[PROXY_SOCKS])) {
        if (appendEndpoint(buffer, 0, capacity, &s[PROXY_HTTP]) == 0) {
            free(buffer);
            return NULL;
        }
        return buffer;
    }
    size_t at = 0;
    for (int i = 0; i < PROXY_SCHEMES; ++i) {
        if (!isSet(&s[i])) continue;
        int n = snprintf(buffer + at, capacity - at, "%s%s=", at > 0 ? ";" : "", PROXY_SCHEME_NAMES[i]);
        if (n < 0 || (size_t)n >= capacity - at) {
            free(buffer);
            return NULL;
        }
        /* 0 can only mean failure here, because a written entry makes the length positive. */
        at = appendEndpoint(buffer, at + (size_t)n, capacity, &s[i]);
        if (at == 0) {
            free(buffer);
            return NULL;
        }
    }
    return buffer;
}

void bypassFree(char** hosts, size_t count) {
    if (hosts == NULL) return;
    for (size_t i = 0; i < count; ++i) free(hosts[i]);
    free(hosts);
}

/* Cuts at ";" only, so a blank inside a host stays. " localhost ; ;10.* " gives "localhost" and
   "10.*". */
int bypassParse(const char* text, char*** out, size_t* outCount) {
    const char* p = text != NULL ? text : "";
    size_t capacity = 1;
    for (const char* q = p; *q != '\0'; ++q)
        if (*q == ';') capacity++;
    /* There is at most one host more than there are semicolons, and the extra zeroed slot is the
       closing null. */
    char** hosts = calloc(capacity + 1, sizeof(char*));
    if (hosts == NULL) return 0;
    size_t count = 0;
    for (;;) {
        const char* end = strchr(p, ';');
        if (end == NULL) end = p + strlen(p);
        const char* start = p;
        const char* stop = end;
        while (start < stop && isBlank(*start)) ++start;
        while (stop > start && isBlank(stop[-1])) --stop;
        for (const char* c = start; c < stop; ++c) {
            if (isControl((unsigned char)*c)) {
                bypassFree(hosts, count);
                return 0;
            }
        }
        if (stop > start) {
            hosts[count] = copyRange(start, (size_t)(stop - start));
            if (hosts[count] == NULL) {
                bypassFree(hosts, count);
                return 0;
            }
            count++;
        }
        /* A final ";" leaves an empty last piece, which is dropped like the others. */
        if (*end == '\0') break;
        p = end + 1;
    }
    *out = hosts;
    *outCount = count;
    return 1;
}

/* The first loop refuses what bypassParse would split, trim or reject, and adds up the size; the
   second copies. Null entries count as empty. For "a" and "b" the capacity is 5, and "a;b" with
   its NUL uses 4. */
char* bypassFormat(char* const* hosts, size_t count) {
    size_t capacity = 1;
    for (size_t i = 0; i < count; ++i) {
        const char* h = hosts[i] != NULL ? hosts[i] : "";
        size_t length = strlen(h);
        if (length == 0) continue;
        if (isBlank(h[0]) || isBlank(h[length - 1]) || strchr(h, ';') != NULL) return NULL;
        for (const char* c = h; *c != '\0'; ++c)
            if (isControl((unsigned char)*c)) return NULL;
        capacity += length + 1;
    }
    char* text = malloc(capacity);
    if (text == NULL) return NULL;
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        const char* h = hosts[i] != NULL ? hosts[i] : "";
        size_t length = strlen(h);
        if (length == 0) continue;
        /* The separator depends on the text written so far, not on the index, so skipped hosts
           leave no stray ";". */
        if (at > 0) text[at++] = ';';
        memcpy(text + at, h, length);
        at += length;
    }
    text[at] = '\0';
    return text;
}
