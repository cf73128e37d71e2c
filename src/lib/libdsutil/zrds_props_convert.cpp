// zrds_props_convert.cpp - the value conversions of command-line overrides
// and of the extension property lookup.
#include <strings.h>
#include <syslog.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zrds_props_internal.h"

namespace zrds_props {

int str_kv(const char *text, char **name, char **value)
{
    if (text == nullptr)
        return -1;
    char *copy = strdup(text);
    if (copy == nullptr)
        return -1;
    char *eq = strchr(copy, '=');
    if (eq == nullptr) {
        free(copy);
        return -1;
    }
    *eq = '\0';
    *name = copy;
    *value = eq + 1;
    return 0;
}

int scan_int(const char *text, int *out)
{
    const char *p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '\0')
        return SCAN_EMPTY;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(p, &end, 10);
    if (end == p)
        return SCAN_NOT_A_NUMBER;
    // Past what an int holds is no number of this property, not a wrapped one.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return SCAN_OUT_OF_RANGE;
    *out = static_cast<int>(v);
    return SCAN_OK;
}

int str_to_int(const char *text, int *out)
{
    if (text == nullptr)
        return 0;
    int rc = scan_int(text, out);
    if (rc == SCAN_OK || rc == SCAN_EMPTY) // empty or white space only: nothing to convert
        return 0;
    zrds_internal_error("Failed to convert string %s to int", text);
    return 1;
}

int str_to_bool(const char *text) { return text != nullptr && strcasecmp(text, "TRUE") == 0 ? 1 : 0; }

int str_to_rgmode(const char *text)
{
    return text != nullptr && strcasecmp(text, "Scalable") == 0 ? ZRHA_RGMODE_SCALABLE : ZRHA_RGMODE_FAILOVER;
}

zrha_str_array_t *new_empty_strarray()
{
    return static_cast<zrha_str_array_t *>(calloc(1, sizeof(zrha_str_array_t)));
}

// The list is one allocation: the header, the table of strings, and one
// copy of the text cut at its commas.
int str_to_strarray(const char *text, zrha_str_array_t **out)
{
    *out = nullptr;
    if (text == nullptr || *text == '\0')
        return 0;
    std::size_t len = strlen(text);
    std::size_t count = 1;
    for (const char *p = text; *p != '\0'; p++)
        if (*p == ',')
            count++;
    std::size_t size = sizeof(zrha_str_array_t) + count * sizeof(char *) + len + 1;
    auto *block = static_cast<char *>(calloc(1, size));
    if (block == nullptr) {
        zrds_syslog(LOG_ERR, "Out of memory.");
        return 2;
    }
    auto *array = reinterpret_cast<zrha_str_array_t *>(block);
    array->values = reinterpret_cast<char **>(block + sizeof(zrha_str_array_t));
    char *copy = block + sizeof(zrha_str_array_t) + count * sizeof(char *);
    memcpy(copy, text, len + 1);
    char *piece = copy;
    for (;;) {
        char *comma = strchr(piece, ',');
        array->values[array->count++] = piece;
        if (comma == nullptr)
            break;
        *comma = '\0';
        piece = comma + 1;
    }
    *out = array;
    return 0;
}

} // namespace zrds_props
