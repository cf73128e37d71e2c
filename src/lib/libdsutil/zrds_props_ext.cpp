// zrds_props_ext.cpp - any extension property by name: a -x option of the
// command line first, the cluster's value second.
#include "zrds_props.h"

#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zrds_props_internal.h"

using namespace zrds_props;

namespace {

// Used as a log format; its %s takes the program name.
constexpr const char *USAGE = "Usage: %s [-c|-u] -R <resource-name> -T <type-name> -G <group-name> "
                              "[-r sys_def_prop=values ...] [-x ext_prop=values ...].";

// The value text converted by the type code into v; true on success.
bool convert(int type, const char *text, zrha_extprop_value_t *v)
{
    // The type code picks the union member that is filled, and zrds_free_ext_prop later relies on
    // the same code. On failure nothing allocated is left in `v`.
    switch (type) {
    case ZRHA_PTYPE_STRING:
    case ZRHA_PTYPE_ENUM:
        v->val.val_str = strdup(text);
        if (v->val.val_str == nullptr) {
            zrds_syslog(LOG_ERR, "Out of memory.");
            return false;
        }
        return true;
    case ZRHA_PTYPE_INT: {
        // Conversion stops at the first character that is no digit, so "12s" gives 12, while "abc"
        // or a number too large for an int fails.
        int rc = scan_int(text, &v->val.val_int);
        return rc == SCAN_OK || rc == SCAN_EMPTY; // an empty text leaves 0
    }
    case ZRHA_PTYPE_BOOLEAN:
        v->val.val_boolean = str_to_bool(text);
        return true;
    case ZRHA_PTYPE_STRINGARRAY:
        // An empty text succeeds with a null list; "a,,b" gives three strings, the middle one
        // empty.
        return str_to_strarray(text, &v->val.val_strarray) == 0;
    default:
        zrds_internal_error("Invalid property type");
        return false;
    }
}

} // namespace

// Walks the whole command line anew on each call and moves getopt's global state, so it must not
// run inside another getopt loop.
int zrds_get_ext_prop_from_args(int argc, char *argv[], const char *name, int type, zrha_extprop_value_t **value)
{
    if (value == nullptr) {
        zrds_internal_error("Failed to retrieve the extension property: Invalid address");
        return 2;
    }
    *value = nullptr;
    optind = 0; // restart the option parser at the first option
    // Silences getopt's own message on stderr; the usage text goes to the log instead.
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, ZRDS_OPTSTRING)) != -1) {
        // A bad option of any kind fails the lookup if it comes before the match; one after the
        // match is not reached.
        if (c == '?' || c == ':') {
            zrds_syslog(LOG_ERR, USAGE, argv != nullptr && argv[0] != nullptr ? argv[0] : "");
            return 2;
        }
        if (c != 'x')
            continue;
        char *key = nullptr;
        char *text = nullptr;
        // Cuts at the first '=', so "a=b=c" gives "a" and "b=c". `text` points into the allocation
        // of `key`, and on failure there is nothing to free.
        if (str_kv(optarg, &key, &text) != 0)
            return 2;
        if (name == nullptr || strcasecmp(key, name) != 0) {
            free(key);
            continue;
        }
        // The first matching option decides; later ones are not looked at.
        auto *v = static_cast<zrha_extprop_value_t *>(calloc(1, sizeof(zrha_extprop_value_t)));
        if (v == nullptr) {
            zrds_syslog(LOG_ERR, "Out of memory.");
            free(key);
            return 2;
        }
        v->prop_type = type;
        bool ok = convert(type, text, v);
        // Has to follow convert, which reads `text` from the same allocation; strings and lists
        // were copied there.
        free(key);
        if (!ok) {
            free(v);
            return 2;
        }
        *value = v;
        return 0;
    }
    return 1;
}

int zrds_get_ext_prop_from_conf(const char *name, zrha_extprop_value_t **value)
{
    if (value == nullptr) {
        zrds_internal_error("Failed to retrieve the extension property: Invalid address");
        return 2;
    }
    // Needs rs_handle to be open already; zrds_process_ptable opens it.
    int rc = zrha_resource_get(rs_handle, "Extension", name, value);
    if (rc == ZRHA_ERR_PROP) {
        zrds_syslog_debug(9, "<%s> is not a resource extension property\n", name != nullptr ? name : "");
        return 1;
    }
    // Success without a value is treated as an error, not as "not found".
    if (rc == 0 && *value != nullptr)
        return 0;
    zrds_syslog(LOG_ERR, "NULL value returned for the extension property %s.", name != nullptr ? name : "");
    return 2;
}

int zrds_get_ext_prop(int argc, char *argv[], const char *name, int type, zrha_extprop_value_t **value)
{
    int rc = zrds_get_ext_prop_from_args(argc, argv, name, type, value);
    // Only "not found" goes on to the cluster. A malformed option yields 2 and is not hidden by
    // the cluster's value.
    if (rc != 1)
        return rc;
    return zrds_get_ext_prop_from_conf(name, value);
}

void zrds_free_ext_prop(zrha_extprop_value_t *value)
{
    if (value == nullptr)
        return;
    // The type decides whether the union holds a pointer; numbers and booleans need only the
    // record freed.
    if (value->prop_type == ZRHA_PTYPE_STRING || value->prop_type == ZRHA_PTYPE_ENUM)
        free(value->val.val_str);
    if (value->prop_type == ZRHA_PTYPE_STRINGARRAY)
        free(value->val.val_strarray);
    free(value);
}
