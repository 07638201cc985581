/* The desktop's proxy settings through GIO. */
#include "gsettings_linux.h"

#include "proxytext.h"
#include "regstore.h"

#include <gio/gio.h>
#include <stdlib.h>
#include <string.h>

static const char* const SCHEMA = "org.gnome.system.proxy";
/* The position here is the index shared by Open.children and ProxyServers.servers, so another
   order would pair hosts and ports with the wrong scheme. */
static const char* const CHILD_SCHEMAS[PROXY_SCHEMES] = {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                                                         "org.gnome.system.proxy.ftp", "org.gnome.system.proxy.socks"};

/*
 * GIO delivers a backend's change notices (another process wrote the
 * settings) to the main context that was the thread's default when the
 * backend was made. The engine runs no GLib main loop, so the library keeps
 * a context of its own, makes the backend under it, and dispatches what is
 * pending there at every call: reads then see other programs' changes.
 */
static GMainContext* privateContext(void) {
    /* Made on the first call and kept for the life of the process. The plain static needs no lock
       because callers never run two library functions at once. */
    static GMainContext* context = NULL;
    if (context == NULL) context = g_main_context_new();
    return context;
}

static void drain(GMainContext* context) {
    /* FALSE keeps the iteration from blocking; it returns false once nothing is ready, which ends
       the loop. */
    while (g_main_context_iteration(context, FALSE)) {
    }
}

/* Must come before any g_settings_new, so that the backend is made under the private context. Each
   call needs a matching leave on the same thread. */
static GMainContext* enter(void) {
    GMainContext* context = privateContext();
    g_main_context_push_thread_default(context);
    drain(context);
    return context;
}

static void leave(GMainContext* context) {
    /* Dispatches what the call itself set off while the context is still the thread's default,
       then pops it. */
    drain(context);
    g_main_context_pop_thread_default(context);
}

void gsGlibVersion(unsigned* major, unsigned* minor) {
    *major = glib_major_version;
    *minor = glib_minor_version;
}

static int schemaHasKeys(GSettingsSchemaSource* source, const char* id, const char* const* keys) {
    /* TRUE searches the parent sources as well. The lookup returns a reference of our own, which
       is why the loop below runs on after a missing key instead of returning past the unref. */
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
    if (schema == NULL) return 0;
    int ok = 1;
    for (; *keys != NULL; ++keys)
        if (!g_settings_schema_has_key(schema, *keys)) ok = 0;
    g_settings_schema_unref(schema);
    return ok;
}

int gsAvailable(void) {
    /* g_settings_new aborts the process for a schema that is not installed,
       so nothing is opened before this check. */
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    /* The source is NULL when no schemas are found at all; it belongs to GLib and is not released
       here. */
    if (source == NULL) return 0;
    static const char* const proxyKeys[] = {"mode", "autoconfig-url", "ignore-hosts", NULL};
    static const char* const childKeys[] = {"host", "port", NULL};
    if (!schemaHasKeys(source, SCHEMA, proxyKeys)) return 0;
    for (int i = 0; i < PROXY_SCHEMES; ++i)
        if (!schemaHasKeys(source, CHILD_SCHEMAS[i], childKeys)) return 0;
    return 1;
}

typedef struct Open {
    GSettings* proxy;
    GSettings* children[PROXY_SCHEMES];
} Open;

static void openAll(Open* open) {
    open->proxy = g_settings_new(SCHEMA);
    for (int i = 0; i < PROXY_SCHEMES; ++i) open->children[i] = g_settings_new(CHILD_SCHEMAS[i]);
}

static void closeAll(Open* open) {
    g_object_unref(open->proxy);
    for (int i = 0; i < PROXY_SCHEMES; ++i) g_object_unref(open->children[i]);
}

/* A mode other than "manual" and "auto" reads as direct only. With "auto", the URL decides: a set
   one gives 0x5, an empty one 0x9. */
static uint32_t flagsOfMode(const char* mode, const char* url) {
    if (strcmp(mode, "manual") == 0) return PROXYCONFIG_TYPE_DIRECT | PROXYCONFIG_TYPE_PROXY;
    if (strcmp(mode, "auto") == 0)
        return PROXYCONFIG_TYPE_DIRECT | (url[0] != '\0' ? PROXYCONFIG_TYPE_AUTO_PROXY_URL : PROXYCONFIG_TYPE_AUTO_DETECT);
    return PROXYCONFIG_TYPE_DIRECT;
}

/* The order of the tests decides when several flags are set: 0xB (direct, proxy, detection) is
   written as "manual" and so reads back as 0x3. The URL flag with an empty URL is written as
   "auto" and reads back as detection. */
static const char* modeOfFlags(uint32_t flags) {
    if (flags & PROXYCONFIG_TYPE_AUTO_PROXY_URL) return "auto";
    if (flags & PROXYCONFIG_TYPE_PROXY) return "manual";
    if (flags & PROXYCONFIG_TYPE_AUTO_DETECT) return "auto";
    return "none";
}

/* Fills *out only on success; on failure it stays untouched and the texts made so far are freed. */
static int readOpen(Open* open, ProxyConfigSettings* out) {
    int ok = 0;
    gchar* mode = g_settings_get_string(open->proxy, "mode");
    gchar* url = g_settings_get_string(open->proxy, "autoconfig-url");
    gchar** hosts = g_settings_get_strv(open->proxy, "ignore-hosts");
    ProxyServers servers;
    memset(&servers, 0, sizeof servers);
    for (int i = 0; i < PROXY_SCHEMES; ++i) {
        servers.servers[i].host = g_settings_get_string(open->children[i], "host");
        servers.servers[i].port = g_settings_get_int(open->children[i], "port");
        /* A port outside 0 to 65535 counts as unset: 70000 becomes 0. */
        if (servers.servers[i].port < 0 || servers.servers[i].port > 65535) servers.servers[i].port = 0;
    }
    /* GLib's strings are freed with g_free; the record's with free. */
    char* proxy = proxyTextFormat(&servers);
    char* bypass = bypassFormat(hosts, g_strv_length(hosts));
    for (int i = 0; i < PROXY_SCHEMES; ++i) g_free(servers.servers[i].host);
    if (proxy != NULL && bypass != NULL) {
        ProxyConfigSettings read;
        read.connectionFlags = flagsOfMode(mode, url);
        read.proxy = proxy;
        read.bypass = bypass;
        read.autoConfigUrl = strdup(url);
        read.autoDetectFlags = 0;
        if (read.autoConfigUrl != NULL) {
            *out = read;
            /* The record owns both texts from here on; clearing the pointers keeps the shared
               cleanup below from freeing them. */
            proxy = NULL;
            bypass = NULL;
            ok = 1;
        }
    }
    free(proxy);
    free(bypass);
    g_free(mode);
    g_free(url);
    g_strfreev(hosts);
    return ok;
}

int gsRead(ProxyConfigSettings* out) {
    GMainContext* context = enter();
    Open open;
    openAll(&open);
    int ok = readOpen(&open, out);
    closeAll(&open);
    leave(context);
    return ok;
}

/* One change to make: a key of one of the open settings and its new value. */
typedef struct Change {
    /* Borrowed from an Open, so a change must be carried out before closeAll. */
    GSettings* settings;
    const char* key;
    /* A reference owned by the change, released at the end of gsWrite. */
    GVariant* value;
} Change;

/* Takes over value and records a change only if it differs from the current one. A locked key that
   already holds the wanted value therefore does not make the write fail. The array's size is not
   checked here; the caller provides room for every key. */
static void plan(Change* changes, size_t* count, GSettings* settings, const char* key, GVariant* value) {
    GVariant* current = g_settings_get_value(settings, key);
    /* New variants are floating; sinking turns that into a reference of our own, so that the later
       unref is balanced whether or not the value is ever set. */
    g_variant_ref_sink(value);
    if (g_variant_equal(current, value)) {
        g_variant_unref(value);
    } else {
        changes[*count].settings = settings;
        changes[*count].key = key;
        changes[*count].value = value;
        (*count)++;
    }
    g_variant_unref(current);
}

/* Parses and validates all texts before touching the settings, plans the differences, and then
   writes all of them or, when a key is locked or refuses its value, none. */
int gsWrite(const ProxyConfigSettings* settings) {
    ProxyServers servers;
    if (!proxyTextParse(settings->proxy, &servers)) return 0;
    char** hosts = NULL;
    size_t hostCount = 0;
    if (!bypassParse(settings->bypass, &hosts, &hostCount)) {
        proxyServersFree(&servers);
        return 0;
    }
    const char* url = settings->autoConfigUrl != NULL ? settings->autoConfigUrl : "";
    int ok = g_utf8_validate(url, -1, NULL);
    for (size_t i = 0; ok && i < hostCount; ++i) ok = g_utf8_validate(hosts[i], -1, NULL);
    for (int i = 0; ok && i < PROXY_SCHEMES; ++i) ok = g_utf8_validate(servers.servers[i].host, -1, NULL);
    if (!ok) {
        /* GSettings holds UTF-8 texts only. */
        bypassFree(hosts, hostCount);
        proxyServersFree(&servers);
        return 0;
    }

    GMainContext* context = enter();
    Open open;
    openAll(&open);
    /* Room for mode, autoconfig-url and ignore-hosts, plus host and port for each scheme: 11
       entries with four schemes. */
    Change changes[3 + 2 * PROXY_SCHEMES];
    size_t count = 0;
    plan(changes, &count, open.proxy, "mode", g_variant_new_string(modeOfFlags(settings->connectionFlags)));
    plan(changes, &count, open.proxy, "autoconfig-url", g_variant_new_string(url));
    plan(changes, &count, open.proxy, "ignore-hosts", g_variant_new_strv((const gchar* const*)hosts, (gssize)hostCount));
    for (int i = 0; i < PROXY_SCHEMES; ++i) {
        const ProxyEndpoint* e = &servers.servers[i];
        plan(changes, &count, open.children[i], "host", g_variant_new_string(e->host));
        /* A proxy left unset keeps its port, so that the user's value comes back as it was. */
        if (e->host[0] != '\0') plan(changes, &count, open.children[i], "port", g_variant_new_int32(e->port));
    }

    ok = 1;
    /* Every planned key is checked before the first is set. With no changes planned, the loop does
       nothing and the call succeeds. */
    for (size_t i = 0; i < count; ++i)
        if (!g_settings_is_writable(changes[i].settings, changes[i].key)) ok = 0;
    if (ok) {
        /* Each settings object's changes land together. */
        g_settings_delay(open.proxy);
        for (int i = 0; i < PROXY_SCHEMES; ++i) g_settings_delay(open.children[i]);
        for (size_t i = 0; i < count; ++i)
            if (!g_settings_set_value(changes[i].settings, changes[i].key, changes[i].value)) ok = 0;
        if (ok) {
            g_settings_apply(open.proxy);
            for (int i = 0; i < PROXY_SCHEMES; ++i) g_settings_apply(open.children[i]);
            /* Writes are handed over asynchronously; this waits until they are done, since no main
               loop runs here to finish them later. */
            g_settings_sync();
        } else {
            g_settings_revert(open.proxy);
            for (int i = 0; i < PROXY_SCHEMES; ++i) g_settings_revert(open.children[i]);
        }
    }
    /* Reached whether the changes were applied, reverted or never set, so each planned value is
       released exactly once. */
    for (size_t i = 0; i < count; ++i) g_variant_unref(changes[i].value);
    closeAll(&open);
    leave(context);
    bypassFree(hosts, hostCount);
    proxyServersFree(&servers);
    return ok;
}
