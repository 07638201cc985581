/*
 * Shows and changes the proxy settings through the engine's proxy-settings
 * library: proxyconfig --help.
 */
#include "proxyconfig.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void usage(FILE* out) {
    fputs("usage: proxyconfig [--store DIR] [show | override [URL] | rollback | version]\n"
          "  show      the current settings, Backup and Override (the default)\n"
          "  override  saves the current settings as Backup and installs the engine's:\n"
          "            the script URL (default http://localhost:8001/proxy.pac), direct\n"
          "            connections, auto-detect flags 0x10; saved as Override\n"
          "  rollback  puts Backup back (unless the settings changed after the\n"
          "            override) and deletes both keys\n"
          "  version   the library's version text\n"
          "  --store   the directory of the library's store (default ~/.korvane)\n",
          out);
}

/* Prints NULL like an empty string. Quotes and backslashes get a backslash and control bytes
   become hex, so a tab shows as \x09 and a value cannot break the line layout. Reading through
   unsigned char keeps bytes from 0x80 up positive, so they pass the control test and print
   unchanged. */
static void printText(const char* name, const char* text) {
    printf("  %s = \"", name);
    for (const unsigned char* p = (const unsigned char*)(text != NULL ? text : ""); *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') printf("\\%c", *p);
        else if (*p < 0x20 || *p == 0x7f) printf("\\x%02x", *p);
        else putchar(*p);
    }
    puts("\"");
}

/* Reads the settings only when ok is nonzero, so callers may pass a structure whose read failed. */
static void printSettings(const char* title, int ok, const ProxyConfigSettings* s) {
    if (!ok) {
        printf("%s: not set\n", title);
        return;
    }
    printf("%s:\n", title);
    printf("  ConnectionFlags = %u (0x%x)\n", s->connectionFlags, s->connectionFlags);
    printText("ProxyName", s->proxy);
    printText("Bypass", s->bypass);
    printText("AutoconfigURL", s->autoConfigUrl);
    printf("  AutodetectFlags = %u (0x%x)\n", s->autoDetectFlags, s->autoDetectFlags);
}

/* Reuses one structure for three reads and frees it only after a successful one. A missing Backup
   or Override is just reported as not set; the exit status depends on the current settings alone. */
static int show(void) {
    ProxyConfigSettings s;
    memset(&s, 0, sizeof s);
    int ok = getProxySettings(&s) == PROXYCONFIG_OK;
    printSettings(proxyconfigUsesGSettings() ? "Current (GSettings org.gnome.system.proxy)" : "Current (store)", ok, &s);
    if (ok) proxyconfigFreeSettings(&s);
    /* Saved here because ok is overwritten by the next two reads. */
    int current = ok;
    ok = getBackupSettings(&s) == PROXYCONFIG_OK;
    printSettings("Backup", ok, &s);
    if (ok) proxyconfigFreeSettings(&s);
    ok = getOverrideSettings(&s) == PROXYCONFIG_OK;
    printSettings("Override", ok, &s);
    if (ok) proxyconfigFreeSettings(&s);
    if (!current) fputs("proxyconfig: the current settings cannot be read\n", stderr);
    return current ? 0 : 1;
}

int main(int argc, char** argv) {
    int i = 1;
    /* The option is recognised only as the first argument and only with a value after it. A lone
       --store is therefore taken as a command, matches none, and ends in the usage text with
       status 2. */
    if (i + 1 < argc && strcmp(argv[i], "--store") == 0) {
        if (proxyconfigSetStoreDirectory(argv[i + 1]) != PROXYCONFIG_OK) {
            fprintf(stderr, "proxyconfig: the store directory must be an absolute path: %s\n", argv[i + 1]);
            return 2;
        }
        i += 2;
    }
    /* Steps past the command, so the later tests of i against argc reject surplus arguments, which
       fall through to the usage text. */
    const char* command = i < argc ? argv[i++] : "show";
    if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0) {
        usage(stdout);
        return 0;
    }
    if (strcmp(command, "show") == 0 && i == argc) return show();
    if (strcmp(command, "version") == 0 && i == argc) {
        char text[64];
        if (getWinInetVersion(text, sizeof text) != PROXYCONFIG_OK) return 1;
        puts(text);
        return 0;
    }
    if (strcmp(command, "override") == 0 && argc - i <= 1) {
        /* The casts are needed because the fields are not const. These strings are literals or
           belong to argv, so this structure must not go to proxyconfigFreeSettings. */
        ProxyConfigSettings desired = {PROXYCONFIG_TYPE_DIRECT | PROXYCONFIG_TYPE_AUTO_PROXY_URL, (char*)"", (char*)"",
                                       (char*)(i < argc ? argv[i] : "http://localhost:8001/proxy.pac"), 0x10};
        if (overrideProxySettings(&desired) != PROXYCONFIG_OK) {
            fputs("proxyconfig: Could not override proxy settings\n", stderr);
            return 1;
        }
        /* Shows the settings as read back after the change, so the command also ends with status 1
           if they cannot be read. */
        return show();
    }
    if (strcmp(command, "rollback") == 0 && i == argc) {
        if (rollbackProxySettings() != PROXYCONFIG_OK) {
            fputs("proxyconfig: Could not rollback proxy settings\n", stderr);
            return 1;
        }
        return show();
    }
    usage(stderr);
    return 2;
}
