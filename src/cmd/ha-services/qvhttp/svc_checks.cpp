// svc_checks.cpp - reading and validating the probe's optional checks.
#include "cvn_checks.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cvn_tls.h"

namespace {

const char *type_name(int type)
{
    switch (type) {
    case ZRHA_PTYPE_STRING:
        return "string";
    case ZRHA_PTYPE_INT:
        return "int";
    case ZRHA_PTYPE_BOOLEAN:
        return "boolean";
    }
    return "other";
}

// Where the values come from: the command line, then (for a resource that
// exists) the cluster.
struct Source {
    int argc;
    char **argv;
    // Set while the resource is being created; then only the command line is asked.
    bool creating;
};

// One property: 0 found (*v set), 1 not defined for the resource (the
// default stays), -1 unreadable or of another type (logged).
int lookup(const Source &src, const char *name, int type, zrha_extprop_value_t **v, bool *owned)
{
    *v = nullptr;
    int rc = zrds_get_ext_prop_from_args(src.argc, src.argv, name, type, v);
    *owned = rc == 0; // a command-line value is new; the cluster's belongs to its handle
    // Only "not defined" goes on to the cluster; a command-line value that cannot be read is
    // reported, not replaced by the stored one.
    if (rc == 1 && !src.creating)
        rc = zrds_get_ext_prop_from_conf(name, v);
    if (rc == 1)
        return 1;
    if (rc != 0 || *v == nullptr) {
        zrds_syslog(LOG_ERR, "Property %s has a value that cannot be read as %s.", name, type_name(type));
        return -1;
    }
    // The readers pick the member of val by the type they asked for, so a mismatch has to stop
    // here.
    if ((*v)->prop_type != type) {
        zrds_syslog(LOG_ERR, "Property %s must be of type %s.", name, type_name(type));
        return -1;
    }
    return 0;
}

// Releases a value the command line gave.
void release(zrha_extprop_value_t *v, bool owned)
{
    if (owned)
        zrds_free_ext_prop(v);
}

// Returns 0 also for a property that is not defined and then leaves out untouched, so the caller
// must have set the default first.
int read_text(const Source &src, const char *name, char (&out)[ZRDS_PATH_BUF])
{
    zrha_extprop_value_t *v = nullptr;
    bool owned = false;
    int rc = lookup(src, name, ZRHA_PTYPE_STRING, &v, &owned);
    if (rc == 0) {
        const char *text = v->val.val_str != nullptr ? v->val.val_str : "";
        // The terminating NUL needs a byte too; a text that snprintf would cut is refused instead.
        if (strlen(text) >= sizeof out) {
            zrds_syslog(LOG_ERR, "Property %s is longer than %d characters.", name, static_cast<int>(sizeof out) - 1);
            rc = -1;
        } else {
            snprintf(out, sizeof out, "%s", text);
        }
    }
    // Comes after the copy because text points into v; a value refused as too long passes here as
    // well.
    release(v, owned);
    return rc < 0 ? -1 : 0;
}

int read_int(const Source &src, const char *name, int type, int *out)
{
    zrha_extprop_value_t *v = nullptr;
    bool owned = false;
    int rc = lookup(src, name, type, &v, &owned);
    // A boolean is brought to exactly 0 or 1, whatever nonzero value stands for true.
    if (rc == 0)
        *out = type == ZRHA_PTYPE_BOOLEAN ? (v->val.val_boolean != 0 ? 1 : 0) : v->val.val_int;
    release(v, owned);
    return rc < 0 ? -1 : 0;
}

void no_effect(const char *name)
{
    zrds_syslog(LOG_WARNING, "Property %s has no effect while Probe_tls is FALSE.", name);
}

} // namespace

// Reads all the properties first, then judges them in turn. The first failure is logged and ends
// it with -1; checks may then be partly filled and must not be used.
int svc_get_checks(int argc, char *argv[], const zrds_ptable_t *ptable, svc_checks_t *checks)
{
    // Supplies the defaults for properties that are not defined: empty texts, and 0 for the flags
    // and the day count.
    memset(checks, 0, sizeof *checks);
    Source src{argc, argv, ptable != nullptr && ptable->method_opcode == ZRDS_OP_CREATE_R};
    if (read_text(src, "Probe_expect_status", checks->expect_text) != 0 ||
        read_int(src, "Probe_tls", ZRHA_PTYPE_BOOLEAN, &checks->tls) != 0 ||
        read_int(src, "Probe_tls_verify", ZRHA_PTYPE_BOOLEAN, &checks->tls_verify) != 0 ||
        read_text(src, "Probe_tls_ca_file", checks->ca_file) != 0 ||
        read_int(src, "Cert_expiry_warn_days", ZRHA_PTYPE_INT, &checks->cert_warn_days) != 0)
        return -1;

    char why[256] = "";
    // An empty text parses to zero ranges, so an unset Probe_expect_status passes.
    if (svc_parse_status_ranges(checks->expect_text, &checks->expect, why, sizeof why) != 0) {
        zrds_syslog(LOG_ERR, "Invalid value \"%s\" for Probe_expect_status: %s.", checks->expect_text, why);
        return -1;
    }
    if (checks->cert_warn_days < 0 || checks->cert_warn_days > SVC_CERT_WARN_DAYS_MAX) {
        zrds_syslog(LOG_ERR, "Invalid value %d for Cert_expiry_warn_days: it must lie between 0 and %d.",
                    checks->cert_warn_days, SVC_CERT_WARN_DAYS_MAX);
        return -1;
    }
    if (checks->ca_file[0] != '\0') {
        std::string reason;
        // A relative path would depend on the working directory of whichever process reads it.
        if (checks->ca_file[0] != '/') {
            zrds_syslog(LOG_ERR, "Probe_tls_ca_file %s is not an absolute path.", checks->ca_file);
            return -1;
        }
        if (!cvn_tls::ca_file_usable(checks->ca_file, &reason)) {
            zrds_syslog(LOG_ERR, "Probe_tls_ca_file %s cannot be used: %s.", checks->ca_file, reason.c_str());
            return -1;
        }
    }
    // Settings without effect only bring a warning, yet an unusable CA file has already failed
    // above even with Probe_tls off.
    if (checks->tls == 0) {
        if (checks->tls_verify != 0)
            no_effect("Probe_tls_verify");
        if (checks->ca_file[0] != '\0')
            no_effect("Probe_tls_ca_file");
        if (checks->cert_warn_days != 0)
            no_effect("Cert_expiry_warn_days");
    } else if (checks->ca_file[0] != '\0' && checks->tls_verify == 0) {
        zrds_syslog(LOG_WARNING, "Property %s has no effect while Probe_tls_verify is FALSE.", "Probe_tls_ca_file");
    }
    return 0;
}
