// svc_validate.cpp - whether a configuration can run the web server here.
#include "cvn_service.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cvn_http.h"

namespace {

// "%s<suffix>" into a path buffer; false when it does not fit.
bool make_path(char (&buf)[ZRDS_PATH_BUF], const char *dir, const char *suffix)
{
    // snprintf returns the length the whole text needs, so a path of 1023 characters fits the
    // 1024-byte buffer with its terminator, while 1024 or more means it was cut and is refused.
    int n = snprintf(buf, sizeof buf, "%s%s", dir, suffix);
    return n >= 0 && static_cast<size_t>(n) < sizeof buf;
}

int not_set(const char *prop)
{
    zrds_syslog(LOG_ERR, "Property %s is not set.", prop);
    return -1;
}

bool has_network_resource(const zrds_ptable_t *ptable)
{
    zrds_net_resource_list_t *list = nullptr;
    int rc = zrds_get_ipaddrs_to_use(ptable, &list);
    // Read before the list is freed below, since num_entries lives in it. A failed lookup and an
    // empty list both give false.
    bool found = rc == 0 && list != nullptr && list->num_entries > 0;
    zrds_free_net_resource_list(list);
    return found;
}

// The rules on properties alone (steps before the storage check).
int check_properties(const zrds_ptable_t *ptable)
{
    const zrds_sysdef_prop_t *sp = ptable->r_info->sysdef;
    const zrds_extprop_t *ep = ptable->r_info->extprop;
    if (zrds_validate_probe_values(ptable) != 0) {
        zrds_syslog(LOG_ERR, "Invalid probe values.");
        return -1;
    }
    if (sp->port_list == nullptr || sp->port_list->count == 0)
        return not_set("Port_list");
    // Only an undefined list is caught here; an empty one is judged below, where the message
    // depends on Scalable.
    if (ep->confdir_list == nullptr)
        return not_set("Confdir_list");
    // Unset means exactly PROP_UNSET (-99), so a value of 0 is not reported as missing by these
    // three tests.
    if (ep->monitor_retry_count == PROP_UNSET)
        return not_set("Monitor_retry_count");
    if (ep->monitor_retry_interval == PROP_UNSET)
        return not_set("Monitor_retry_interval");
    if (ep->probe_timeout == PROP_UNSET)
        return not_set("Probe_timeout");
    if (!has_network_resource(ptable)) {
        zrds_syslog(LOG_ERR, "No network resources found for resource.");
        return -1;
    }
    uint32_t dirs = ep->confdir_list->count;
    if (sp->scalable == 1) {
        if (dirs < 1)
            return not_set("Confdir_list");
    } else {
        // Without Scalable exactly one directory is accepted: two directories with two ports get
        // past the count rules of a scalable resource but fail here.
        if (dirs != 1) {
            zrds_syslog(LOG_ERR, "Failover %s data services must have exactly one value for extension property %s.",
                        CVN_PRODUCT, "Confdir_list");
            return -1;
        }
        if (ptable->rg_info->rg_mode != ZRHA_RGMODE_FAILOVER) {
            zrds_syslog(LOG_ERR, "Failover %s data services must be in a failover resource group.", CVN_PRODUCT);
            return -1;
        }
    }
    // Entry i of one list belongs to entry i of the other, so two directories with three ports are
    // refused. check_password_files relies on this when it indexes the secure marks by directory.
    if (dirs != sp->port_list->count) {
        zrds_syslog(LOG_ERR, "Elements in Confdir_list and Port_list must be 1-1 mapping.");
        return -1;
    }
    // The node of a shared address sends a port's connections to one
    // scalable resource's nodes: the port must be this resource's alone.
    return zrds_check_shared_ports(ptable);
}

// The files of every instance. With storage online elsewhere, files that do
// not exist here are accepted. Sets *done when the validation ends at once
// with success (a configuration file missing here while storage is elsewhere).
int check_instance_files(const zrha_str_array_t *dirs, bool elsewhere, bool *done)
{
    for (uint32_t i = 0; i < dirs->count; i++) {
        const char *dir = dirs->values[i] != nullptr ? dirs->values[i] : "";
        char start[ZRDS_PATH_BUF];
        struct stat st;
        if (!make_path(start, dir, "/start")) {
            zrds_syslog(LOG_ERR, "Cannot access start script %s/start: %s", dir, strerror(ENAMETOOLONG));
            // Start script failures give 1 and configuration file failures give -1. svc_validate
            // passes either on unchanged, so failure is any non-zero value, not just -1.
            return 1;
        }
        if (stat(start, &st) != 0) {
            int err = errno;
            // Only ENOENT is forgiven when storage is elsewhere; an error such as EACCES still
            // fails the check.
            if (!(elsewhere && err == ENOENT)) {
                zrds_syslog(LOG_ERR, "Cannot access start script %s: %s", start, strerror(err));
                return 1;
            }
        } else if ((st.st_mode & S_IXUSR) == 0) {
            // Reached when the owner's execute bit is missing: mode 0644 ends here, 0744 does not.
            zrds_syslog(LOG_ERR, "Incorrect permissions set for %s.", start);
            return 1;
        }

        char confdir[ZRDS_PATH_BUF];
        char conf[ZRDS_PATH_BUF];
        // Built in two steps, each checked, because a directory that fits with /config may still
        // be too long once /ostrel.conf is added.
        if (!make_path(confdir, dir, "/config") || !make_path(conf, confdir, "/ostrel.conf")) {
            zrds_internal_error("String handling error creating path to configuration file. The path may be too long");
            return -1;
        }
        if (stat(conf, &st) == 0)
            continue;
        int err = errno;
        // Success here ends the loop, so later instances are not looked at, and through done the
        // caller also skips the password files.
        if (elsewhere && err == ENOENT) {
            *done = true;
            return 0;
        }
        zrds_syslog(LOG_ERR, "File %s is not readable: %s.", conf, strerror(err));
        return -1;
    }
    return 0;
}

int check_password_files(zrds_ptable_t *ptable)
{
    int32_t *secure = nullptr;
    if (get_secure_ports(ptable, &secure) != 0)
        return -1;
    const zrha_str_array_t *dirs = ptable->r_info->extprop->confdir_list;
    int rc = 0;
    // A failure ends the loop through rc instead of a return, so that the array is still freed
    // below.
    for (uint32_t i = 0; i < dirs->count && rc == 0; i++) {
        if (secure[i] != 1)
            continue;
        char keypass[ZRDS_PATH_BUF];
        struct stat st;
        if (!make_path(keypass, dirs->values[i] != nullptr ? dirs->values[i] : "", "/keypass")) {
            zrds_internal_error("String handling error creating path to keypass file. The path may be too long");
            rc = -1;
        } else if (stat(keypass, &st) != 0) {
            zrds_syslog(LOG_ERR, "Password file %s is not readable: %s", keypass, strerror(errno));
            rc = -1;
        }
    }
    free(secure);
    return rc;
}

} // namespace

int svc_validate(zrds_ptable_t *ptable)
{
    // Goes first because the later steps read confdir_list without a null test and count on one
    // port per directory.
    int rc = check_properties(ptable);
    if (rc != 0)
        return rc;

    int outcome = ZRDS_MTKP_NONE;
    if (zrds_mtkp_check(ptable, &outcome) != 0)
        return -1;
    switch (outcome) {
    case ZRDS_MTKP_NOT_ONLINE:
        zrds_syslog(LOG_ERR, "Resource depends on a ORNX.Mountkeeper type resource that is not online anywhere.");
        return -1;
    case ZRDS_MTKP_WRONG_GROUP:
        return -1; // the storage check has said why
    // These three go on to the file checks; only ONLINE_ELSEWHERE changes them, by allowing files
    // that are missing on this node.
    case ZRDS_MTKP_NONE:
    case ZRDS_MTKP_ONLINE_ELSEWHERE:
    case ZRDS_MTKP_ONLINE_LOCAL:
        break;
    }

    bool done = false;
    rc = check_instance_files(ptable->r_info->extprop->confdir_list, outcome == ZRDS_MTKP_ONLINE_ELSEWHERE, &done);
    if (rc != 0 || done)
        return rc;
    return check_password_files(ptable);
}
