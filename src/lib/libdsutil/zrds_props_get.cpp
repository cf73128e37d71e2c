// zrds_props_get.cpp - reading the resource's, group's and type's
// properties through the handles of the property module.
#include "zrds_props.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "zrds_props_internal.h"

using namespace zrds_props;

namespace {

constexpr std::size_t HOSTNAME_BUF = 1024;

// Reads one property; remembers the last HA API code; logs a failure with
// `fmt` unless the code is 15 and `accept_unset` holds. true: go on.
struct Reader {
    // Must hold two %s: first the property name, then the error text.
    const char *fmt;
    int last = 0;

    bool check(int rc, const char *tag, bool accept_unset)
    {
        // Stored before the test, so that failed() can still tell after the caller's cleanup why
        // the reading ended.
        last = rc;
        if (rc == 0 || (rc == ZRHA_ERR_PROP && accept_unset))
            return true;
        zrds_syslog(LOG_ERR, fmt, tag, zrds_error_string(rc));
        return false;
    }
    // Only a changed configuration is worth reading again, so it gets its own code. A failure that
    // is no read, such as a malformed port list after a good read, gives -1.
    int failed() const { return last == ZRHA_ERR_SEQID ? ZRDS_READ_AGAIN : -1; }
};

// `tag` serves both as the query and as the name in the log. The caller must pair it with a place
// of the property's type.
template <typename T> bool r_get(Reader &rd, const char *tag, T *place, bool accept_unset = false)
{
    return rd.check(zrha_resource_get(rs_handle, tag, place), tag, accept_unset);
}

// For properties kept per node: the node name goes between the tag and the place.
template <typename T> bool r_get_node(Reader &rd, const char *tag, const char *node, T *place)
{
    return rd.check(zrha_resource_get(rs_handle, tag, node, place), tag, false);
}

// An extension property: *value nullptr when the resource does not define it.
bool r_get_ext(Reader &rd, const char *name, zrha_extprop_value_t **value)
{
    *value = nullptr;
    return rd.check(zrha_resource_get(rs_handle, "Extension", name, value), name, true);
}

// Has no accept_unset, so each group property read this way must be defined.
template <typename T> bool rg_get(Reader &rd, const char *tag, T *place)
{
    return rd.check(zrha_resourcegroup_get(rg_handle, tag, place), tag, false);
}

template <typename T> bool rt_get(Reader &rd, const char *tag, T *place, bool accept_unset = false)
{
    return rd.check(zrha_resourcetype_get(rt_handle, tag, place), tag, accept_unset);
}

bool read_sysdef(Reader &rd, zrds_sysdef_prop_t *s)
{
    // The chain stops at the first failure, which leaves that property's code in rd.last.
    // Properties passed with true may be undefined for the resource; the others may not.
    if (!(r_get(rd, "Cheap_probe_interval", &s->cheap_probe_interval, true) &&
          r_get(rd, "Thorough_probe_interval", &s->thorough_probe_interval, true) &&
          r_get(rd, "Retry_count", &s->retry_count, true) && r_get(rd, "Retry_interval", &s->retry_interval, true) &&
          r_get(rd, "Failover_mode", &s->failover_mode) &&
          r_get(rd, "Resource_dependencies", &s->resource_dependencies) &&
          r_get(rd, "Resource_dependencies_weak", &s->resource_dependencies_weak) &&
          r_get(rd, "Network_resources_used", &s->network_resources_used, true) &&
          r_get(rd, "START_TIMEOUT", &s->start_timeout) && r_get(rd, "STOP_TIMEOUT", &s->stop_timeout) &&
          r_get(rd, "MONITOR_STOP_TIMEOUT", &s->monitor_stop_timeout) &&
          r_get(rd, "Scalable", &s->scalable, true) && r_get(rd, "Port_list", &s->port_list, true)))
        return false;
    // An absent Port_list is replaced by an empty list, so that later code can read its count
    // without a null test.
    if (s->port_list == nullptr) {
        zrha_str_array_t *empty = new_empty_strarray();
        if (empty == nullptr) {
            zrds_syslog(LOG_ERR, "Out of memory.");
            return false;
        }
        s->port_list = empty;
        // Other values of the record belong to the HA API handle, but this list was made here.
        // Registering it under the field's address lets release_owned free it with the record.
        own_field(&s->port_list, [empty] { free(empty); });
        return true;
    }
    // Returns before values[0] is read below, which needs at least one string.
    if (s->port_list->count == 0)
        return true;
    int rc = zrds_process_r_sys_prop_port_list(s->port_list, s->port_list->values[0], s->scalable,
                                               &s->port_entries);
    zrds_port_entry_t *entries = s->port_entries;
    std::size_t count = s->port_list->count;
    // Registered before `rc` is looked at, because the parser leaves the array in place, possibly
    // partly filled, even when it fails. Pointer and count are captured by value, so a later
    // change of the fields does not alter what is released.
    own_field(&s->port_entries, [entries, count] { free_port_entries(entries, count); });
    return rc == 0;
}

// An undefined property is no failure here: texts and lists become null, numbers PROP_UNSET. The
// texts and lists still belong to the resource handle and must not be freed with the record.
bool read_extprop(Reader &rd, zrds_extprop_t *x)
{
    zrha_extprop_value_t *v = nullptr;
    if (!r_get_ext(rd, "Paramtable_version", &v))
        return false;
    x->paramtable_version = v != nullptr ? v->val.val_str : nullptr;
    if (!r_get_ext(rd, "Confdir_list", &v))
        return false;
    x->confdir_list = v != nullptr ? v->val.val_strarray : nullptr;
    if (!r_get_ext(rd, "Monitor_retry_count", &v))
        return false;
    x->monitor_retry_count = v != nullptr ? v->val.val_int : PROP_UNSET;
    if (!r_get_ext(rd, "Monitor_retry_interval", &v))
        return false;
    x->monitor_retry_interval = v != nullptr ? v->val.val_int : PROP_UNSET;
    // Probe_timeout: every failure but a changed configuration means unset.
    v = nullptr;
    // Goes around check(), which would end the reading on any error but ZRHA_ERR_PROP. Storing the
    // code in rd.last by hand lets failed() still report ZRDS_READ_AGAIN.
    rd.last = zrha_resource_get(rs_handle, "Extension", "Probe_timeout", &v);
    if (rd.last == ZRHA_ERR_SEQID) {
        zrds_syslog(LOG_ERR, rd.fmt, "Probe_timeout", zrds_error_string(rd.last));
        return false;
    }
    x->probe_timeout = rd.last == 0 && v != nullptr ? v->val.val_int : PROP_UNSET;
    return true;
}

// release_owned comes before each free, as it finds the registered values by the record's address
// range, and that memory may be handed out again once freed. Works on a half-built record too,
// since calloc left the missing parts null.
void free_r(zrds_r_info_t *r)
{
    release_owned(r->sysdef, sizeof(zrds_sysdef_prop_t));
    free(r->sysdef);
    release_owned(r->extprop, sizeof(zrds_extprop_t));
    free(r->extprop);
    free(r);
}

} // namespace

// Fills a private record and stores it in *r_info only when all three parts, the switches and
// states, sysdef and extprop, were read. A caller therefore does not see a partly filled one.
int zrds_get_r_info(const char *r_name, zrds_r_info_t **r_info)
{
    if (r_name == nullptr || r_info == nullptr)
        return -1;
    char host[HOSTNAME_BUF] = "";
    // One byte is held back because gethostname need not terminate a name it cuts; the last byte
    // stays zero from the initializer. A failed call leaves an empty node name for the reads
    // below.
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    auto *r = static_cast<zrds_r_info_t *>(calloc(1, sizeof(zrds_r_info_t)));
    if (r == nullptr) {
        zrds_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    Reader rd{"Failed to retrieve the resource property %s: %s."};
    // Status and Resource_state are read twice, once in general and once for this host.
    bool ok = r_get(rd, "On_off_switch", &r->on_off_switch) && r_get(rd, "Monitored_switch", &r->monitored_switch) &&
              r_get(rd, "Status", &r->status) && r_get_node(rd, "Status_Node", host, &r->status_node) &&
              r_get(rd, "Resource_state", &r->resource_state) &&
              r_get_node(rd, "Resource_state_Node", host, &r->resource_state_node);
    if (ok) {
        r->sysdef = static_cast<zrds_sysdef_prop_t *>(calloc(1, sizeof(zrds_sysdef_prop_t)));
        if (r->sysdef == nullptr) {
            zrds_syslog(LOG_ERR, "Out of memory.");
            free(r);
            return -1;
        }
        ok = read_sysdef(rd, r->sysdef);
    }
    if (ok) {
        r->extprop = static_cast<zrds_extprop_t *>(calloc(1, sizeof(zrds_extprop_t)));
        ok = r->extprop != nullptr;
        if (!ok) {
            zrds_syslog(LOG_ERR, "Out of memory.");
            // Lack of memory is no changed configuration; with the code cleared, failed() returns
            // -1.
            rd.last = 0;
        }
    }
    if (ok)
        ok = read_extprop(rd, r->extprop);
    if (!ok) {
        zrds_syslog(LOG_ERR, "Failed to retrieve the resource information.");
        free_r(r);
        *r_info = nullptr;
        // `rd` lives on the stack, so its code is still there after free_r.
        return rd.failed();
    }
    *r_info = r;
    return 0;
}

// The record holds plain numbers and values of the group handle, nothing allocated here, so a
// single free undoes it.
int zrds_get_rg_info(const char *rg_name, zrds_rg_info_t **rg_info)
{
    if (rg_name == nullptr || rg_info == nullptr)
        return -1;
    auto *g = static_cast<zrds_rg_info_t *>(calloc(1, sizeof(zrds_rg_info_t)));
    if (g == nullptr) {
        zrds_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    Reader rd{"Failed to retrieve the resource group property %s: %s."};
    bool ok = rg_get(rd, "Nodelist", &g->nodelist) && rg_get(rd, "Maximum_primaries", &g->maximum_primaries) &&
              rg_get(rd, "Desired_primaries", &g->desired_primaries) &&
              rg_get(rd, "Global_resources_used", &g->global_resources_used) &&
              rg_get(rd, "Resource_list", &g->resource_list) && rg_get(rd, "RG_mode", &g->rg_mode) &&
              rg_get(rd, "Implicit_network_dependencies", &g->implicit_network_dependencies) &&
              rg_get(rd, "Pathprefix", &g->pathprefix);
    if (!ok) {
        zrds_syslog(LOG_ERR, "Failed to retrieve the resource group information.");
        free(g);
        *rg_info = nullptr;
        return rd.failed();
    }
    *rg_info = g;
    return 0;
}

int zrds_get_rt_info(const char *rt_name, zrds_rt_info_t **rt_info)
{
    if (rt_name == nullptr || rt_info == nullptr)
        return -1;
    auto *t = static_cast<zrds_rt_info_t *>(calloc(1, sizeof(zrds_rt_info_t)));
    if (t == nullptr) {
        zrds_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    // Takes what follows the first dot: "X.web" gives "web", "X.web.2" gives "web.2", and a name
    // without a dot is kept whole.
    const char *dot = strchr(rt_name, '.');
    t->svc_name = strdup(dot != nullptr ? dot + 1 : rt_name);
    if (t->svc_name == nullptr) {
        zrds_syslog(LOG_ERR, "Out of memory.");
        free(t);
        return -1;
    }
    Reader rd{"Failed to retrieve the resource type property %s: %s."};
    // RT_version is the one type property that may be undefined; without any of the others the
    // type cannot be used.
    bool ok = rt_get(rd, "Single_instance", &t->single_instance) && rt_get(rd, "Init_nodes", &t->init_nodes) &&
              rt_get(rd, "Installed_nodes", &t->installed_nodes) && rt_get(rd, "Failover", &t->failover) &&
              rt_get(rd, "API_version", &t->api_version) && rt_get(rd, "RT_version", &t->rt_version, true) &&
              rt_get(rd, "RT_basedir", &t->rt_basedir) && rt_get(rd, "START", &t->start_method) &&
              rt_get(rd, "STOP", &t->stop_method);
    if (!ok) {
        zrds_syslog(LOG_ERR, "Failed to retrieve the resource type information.");
        // svc_name is the record's only text allocated here; the remaining ones belong to the type
        // handle.
        free(t->svc_name);
        free(t);
        *rt_info = nullptr;
        return rd.failed();
    }
    *rt_info = t;
    return 0;
}
