/* Preloaded into wine's processes by scripts/wine.
 *
 * Debian 13's wine 10 carries a change of its own to iphlpapi
 * (debian/patches/warnings/uninitialized-variables.patch) that makes
 * GetAdaptersAddresses with GAA_FLAG_INCLUDE_PREFIX fail with
 * ERROR_INVALID_DATA whenever a route without a next hop has a prefix
 * length of 0. Linux always has two such IPv6 routes, the kernel's
 * "unreachable" defaults on lo, even with IPv6 turned off, so every Go
 * program (net.Interfaces, net.InterfaceAddrs: livekit-server.exe) fails
 * under it with "getadaptersaddresses: Invalid data".
 *
 * This leaves those reject routes out of /proc/net/ipv6_route as wine's
 * nsiproxy reads it, and changes nothing else. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define RTF_REJECT 0x0200

static int is_default_reject(const char *line)
{
    char dest[40], source[40], hop[40], dev[64];
    unsigned dest_len, source_len, metric, refs, uses, flags;
    if (sscanf(line, "%39s %x %39s %x %39s %x %x %x %x %63s", dest, &dest_len, source,
               &source_len, hop, &metric, &refs, &uses, &flags, dev) != 10)
        return 0;
    return dest_len == 0 && (flags & RTF_REJECT) && strspn(hop, "0") == strlen(hop);
}

/* The routes of real, but for the default rejects, as a stream in memory. */
static FILE *filtered(FILE *real)
{
    char *text = NULL;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (!out) return real;
    char line[512];
    while (fgets(line, sizeof line, real))
        if (!is_default_reject(line)) fputs(line, out);
    fclose(real);
    fclose(out);
    FILE *copy = fmemopen(NULL, size + 1, "w+");
    if (copy) {
        fwrite(text, 1, size, copy);
        rewind(copy);
    }
    free(text);
    return copy;
}

FILE *fopen(const char *path, const char *mode)
{
    static FILE *(*real)(const char *, const char *);
    if (!real) real = (FILE * (*)(const char *, const char *)) dlsym(RTLD_NEXT, "fopen");
    FILE *file = real(path, mode);
    if (file && strcmp(path, "/proc/net/ipv6_route") == 0) return filtered(file);
    return file;
}

FILE *fopen64(const char *path, const char *mode) __attribute__((alias("fopen")));
