// zrds_props_override.cpp - command-line overrides (-r, -x, -g name=value)
// laid over the records read from the cluster.
#include "zrds_props.h"

#include <strings.h>
#include <syslog.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zrds_props_internal.h"

using namespace zrds_props;

namespace {

// Lays one name=value override over a record that the caller already holds. Each public function
// picks the field table for its record type and hands it to process, which splits the text, finds
// the row by name and lets apply convert the value and store it at the row's offset. Converted
// lists, texts and port entries are heap copies registered through own_field under the address of
// their field, so a later override of the same field releases the earlier copy. Numbers and modes
// are written straight into the record.
enum class Kind { Int, Bool, List, Text, RgMode, FailoverMode, PortList };

// One row ties a property name to a place in a record. The kind must agree with the C type of the
// member at that offset, because apply casts by kind alone and the compiler cannot check the
// pairing.
struct Field {
    const char *name;
    Kind kind;
    std::size_t offset;
};

// Offsets here count from the start of zrds_sysdef_prop_t, so this table may only be used with a
// record of that type; the same pairing holds for the two tables below and their own structs.
const Field sysdef_fields[] = {
    {"Cheap_probe_interval", Kind::Int, offsetof(zrds_sysdef_prop_t, cheap_probe_interval)},
    {"Thorough_probe_interval", Kind::Int, offsetof(zrds_sysdef_prop_t, thorough_probe_interval)},
    {"Retry_count", Kind::Int, offsetof(zrds_sysdef_prop_t, retry_count)},
    {"Retry_interval", Kind::Int, offsetof(zrds_sysdef_prop_t, retry_interval)},
    {"Failover_mode", Kind::FailoverMode, offsetof(zrds_sysdef_prop_t, failover_mode)},
    {"Resource_dependencies", Kind::List, offsetof(zrds_sysdef_prop_t, resource_dependencies)},
    {"Resource_dependencies_weak", Kind::List, offsetof(zrds_sysdef_prop_t, resource_dependencies_weak)},
    {"Network_resources_used", Kind::List, offsetof(zrds_sysdef_prop_t, network_resources_used)},
    {"START_TIMEOUT", Kind::Int, offsetof(zrds_sysdef_prop_t, start_timeout)},
    {"STOP_TIMEOUT", Kind::Int, offsetof(zrds_sysdef_prop_t, stop_timeout)},
    {"MONITOR_STOP_TIMEOUT", Kind::Int, offsetof(zrds_sysdef_prop_t, monitor_stop_timeout)},
    {"Scalable", Kind::Bool, offsetof(zrds_sysdef_prop_t, scalable)},
    {"Port_list", Kind::PortList, offsetof(zrds_sysdef_prop_t, port_list)},
};

const Field extprop_fields[] = {
    {"Confdir_list", Kind::List, offsetof(zrds_extprop_t, confdir_list)},
    {"Paramtable_version", Kind::Text, offsetof(zrds_extprop_t, paramtable_version)},
    {"Monitor_retry_count", Kind::Int, offsetof(zrds_extprop_t, monitor_retry_count)},
    {"Monitor_retry_interval", Kind::Int, offsetof(zrds_extprop_t, monitor_retry_interval)},
    {"Probe_timeout", Kind::Int, offsetof(zrds_extprop_t, probe_timeout)},
};

const Field rg_fields[] = {
    {"Nodelist", Kind::List, offsetof(zrds_rg_info_t, nodelist)},
    {"Maximum_primaries", Kind::Int, offsetof(zrds_rg_info_t, maximum_primaries)},
    {"Desired_primaries", Kind::Int, offsetof(zrds_rg_info_t, desired_primaries)},
    {"Global_resources_used", Kind::List, offsetof(zrds_rg_info_t, global_resources_used)},
    {"RG_mode", Kind::RgMode, offsetof(zrds_rg_info_t, rg_mode)},
    {"Implicit_network_dependencies", Kind::Bool, offsetof(zrds_rg_info_t, implicit_network_dependencies)},
    {"Pathprefix", Kind::Text, offsetof(zrds_rg_info_t, pathprefix)},
    {"Pingpong_interval", Kind::Int, offsetof(zrds_rg_info_t, pingpong_interval)},
};

// Reaches a member by byte offset from the start of the record. It returns a reference, so the
// caller can assign through it and also take the member's real address, which own_field needs as
// its key.
template <typename T> T &at(void *rec, std::size_t offset)
{
    return *reinterpret_cast<T *>(static_cast<char *>(rec) + offset);
}

int failover_mode(const char *value)
{
    if (strcasecmp(value, "NONE") == 0)
        return ZRHA_FOMODE_NONE;
    if (strcasecmp(value, "HARD") == 0)
        return ZRHA_FOMODE_HARD;
    // Every other text, an empty or misspelled one included, selects SOFT; no value is rejected.
    return ZRHA_FOMODE_SOFT;
}

// Port_list: a new list (an empty one for an empty value), then its
// entries parsed with the current Scalable value.
int set_port_list(zrds_sysdef_prop_t *s, const char *value)
{
    zrha_str_array_t *list = nullptr;
    if (str_to_strarray(value, &list) != 0)
        return -1;
    // str_to_strarray gives nullptr for an empty value, while port_list is to hold a list with
    // count 0 in that case, so one is made here.
    if (list == nullptr && (list = new_empty_strarray()) == nullptr) {
        zrds_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    s->port_list = list;
    // Registering also frees the list of an earlier Port_list override; the field already points
    // to the new list by then.
    own_field(&s->port_list, [list] { free(list); });
    if (list->count == 0) {
        s->port_entries = nullptr;
        // The empty release function is there for its side effect: own_field first runs the
        // release registered before, which frees the entries of an earlier non-empty Port_list.
        // Without it they would stay registered although the field is nullptr.
        own_field(&s->port_entries, [] {});
        return 0;
    }
    int rc = zrds_process_r_sys_prop_port_list(list, value, s->scalable, &s->port_entries);
    // The pointer is read back whatever rc says, since a failed parse still leaves its partly
    // filled array in the field.
    zrds_port_entry_t *entries = s->port_entries;
    std::size_t count = list->count;
    // Registered before rc is tested, so that entries of a failed parse are released too. The
    // count is captured by value because the list it came from may be freed first: the next
    // Port_list override replaces the list before it replaces the entries.
    own_field(&s->port_entries, [entries, count] { free_port_entries(entries, count); });
    return rc == 0 ? 0 : -1;
}

int apply(void *rec, const Field &f, const char *value)
{
    switch (f.kind) {
    case Kind::Int:
        // An empty value counts as success and leaves the field as it was, so "Retry_count=" keeps
        // the value read before, whereas "Retry_count=abc" fails with -1.
        return str_to_int(value, &at<int>(rec, f.offset)) == 0 ? 0 : -1;
    case Kind::Bool:
        at<int>(rec, f.offset) = str_to_bool(value);
        return 0;
    case Kind::RgMode:
        at<int>(rec, f.offset) = str_to_rgmode(value);
        return 0;
    case Kind::FailoverMode:
        at<int>(rec, f.offset) = failover_mode(value);
        return 0;
    case Kind::List: {
        zrha_str_array_t *list = nullptr;
        if (str_to_strarray(value, &list) != 0)
            return -1;
        auto &field = at<zrha_str_array_t *>(rec, f.offset);
        // An empty value stores nullptr here, unlike Port_list, which gets a list with count 0.
        field = list;
        own_field(&field, [list] { free(list); });
        return 0;
    }
    case Kind::Text: {
        // The value lies inside the buffer that process frees on return, so the record needs a
        // copy of its own.
        char *copy = strdup(value);
        if (copy == nullptr) {
            zrds_syslog(LOG_ERR, "Out of memory.");
            return -1;
        }
        auto &field = at<char *>(rec, f.offset);
        field = copy;
        own_field(&field, [copy] { free(copy); });
        return 0;
    }
    case Kind::PortList:
        return set_port_list(static_cast<zrds_sysdef_prop_t *>(rec), value);
    }
    return -1;
}

// One override: split, match the name in table order, convert. `ignored`
// is the level 9 debug line for a name that matches nothing (or nullptr).
template <std::size_t N>
int process(const char *text, void *rec, const Field (&fields)[N], const char *bad_format, const char *ignored)
{
    if (text == nullptr)
        return -1;
    char *name = nullptr;
    char *value = nullptr;
    if (str_kv(text, &name, &value) != 0) {
        // The format must take exactly one string, here the whole argument; the one for ignored
        // names takes the bare name instead.
        zrds_internal_error(bad_format, text);
        return -1;
    }
    if (rec == nullptr) {
        zrds_internal_error("No property record for the argument %s", text);
        free(name);
        return -1;
    }
    int rc = 0;
    const Field *match = nullptr;
    for (const Field &f : fields) {
        // Whole names are compared without regard to case, so "Resource_dependencies" cannot match
        // the row of "Resource_dependencies_weak".
        if (strcasecmp(name, f.name) == 0) {
            match = &f;
            break;
        }
    }
    // An unknown name is not an error: rc stays 0 and the record is unchanged.
    if (match != nullptr)
        rc = apply(rec, *match, value);
    else if (ignored != nullptr)
        zrds_syslog_debug(9, ignored, name);
    // Frees the value as well, since both share one allocation.
    free(name);
    return rc;
}

} // namespace

int zrds_process_sysdef_prop(const char *arg, zrds_sysdef_prop_t **sysdef)
{
    return process(arg, sysdef != nullptr ? *sysdef : nullptr, sysdef_fields, "Invalid argument %s",
                   "Ignore system defined property <%s> for when parsing argument list\n");
}

int zrds_process_common_extprop(const char *arg, zrds_extprop_t **extprop)
{
    return process(arg, extprop != nullptr ? *extprop : nullptr, extprop_fields,
                   "Invalid argument for extension property: %s",
                   "Ignore extension property <%s> for when parsing argument list\n");
}

int zrds_process_rg_prop(const char *arg, zrds_rg_info_t **rg_info)
{
    // With nullptr as the last argument, a name missing from the table is passed over without even
    // a debug line.
    return process(arg, rg_info != nullptr ? *rg_info : nullptr, rg_fields,
                   "Invalid argument for resource group property: %s", nullptr);
}
