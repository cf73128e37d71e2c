// zrds_props_table.cpp - releasing the property table and its debug dump.
#include "zrds_props.h"

#include <cstdlib>
#include <cstring>

#include "zrds_props_internal.h"

using zrds_props::release_owned;

namespace {

// The joined text is built in a work area of this size; longer joins are
// cut at its last character (the text serves debug output only).
constexpr std::size_t JOIN_BUF = 1024;

// "a,b,c" for the strings a, b and c; "NULL" for an absent or empty
// array. A new text the caller frees, or nullptr when out of memory.
char *strarray_to_str(const zrha_str_array_t *array)
{
    // An array with a count but no values pointer is treated as absent too. The word is duplicated
    // rather than returned as a literal because the caller frees whatever comes back.
    if (array == nullptr || array->count == 0 || array->values == nullptr)
        return strdup("NULL");
    char buf[JOIN_BUF];
    std::size_t len = 0;
    buf[0] = '\0';
    // Copies s at the current end of buf and stops at 1023 characters, which keeps the last byte
    // for the terminator. A null s adds nothing, and once the buffer is full further calls change
    // nothing.
    auto append = [&](const char *s) {
        for (; s != nullptr && *s != '\0' && len < JOIN_BUF - 1; s++)
            buf[len++] = *s;
        buf[len] = '\0';
    };
    // The comma depends on the position alone, not on the element, so a null or empty entry stays
    // visible: "a", null, "c" becomes "a,,c". No comma follows the last entry.
    for (uint32_t i = 0; i < array->count; i++) {
        append(array->values[i]);
        if (i + 1 < array->count)
            append(",");
    }
    return strdup(buf);
}

// One dump line of a string array; the joined text is released at once.
void print_list(int level, const char *format, const zrha_str_array_t *array)
{
    // Running out of memory only changes what is printed: the line then reads "NULL", just as for
    // an absent array, and free accepts the null pointer.
    char *text = strarray_to_str(array);
    zrds_syslog_debug(level, format, text != nullptr ? text : "NULL");
    free(text);
}

// `label` is this library's own text: only the name is a value.
void print_name(int level, const char *format, const char *label, const char *name)
{
    // The format must hold exactly one %s for the name. An absent name is logged under its label,
    // as in "R_Name: None", so the dump still has a line for it.
    if (name != nullptr)
        zrds_syslog_debug(level, format, name);
    else
        zrds_syslog_debug(level, "%s: None\n", label);
}

// The sysdef and extprop blocks are independent: each is printed only when its pointer is set, and
// with neither only the heading appears. The caller has already checked that r is not null.
void print_r(int level, const zrds_r_info_t *r)
{
    zrds_syslog_debug(level, "=== R properties ===\n");
    const zrds_sysdef_prop_t *s = r->sysdef;
    if (s != nullptr) {
        print_list(level, "Strong_Dep: %s\n", s->resource_dependencies);
        print_list(level, "Weak_Dep: %s\n", s->resource_dependencies_weak);
        print_list(level, "Net_Resources_Used: %s\n", s->network_resources_used);
        zrds_syslog_debug(level, "Failover_Mode: %d\n", s->failover_mode);
        zrds_syslog_debug(level, "Cheap_Probe_Intvl: %d\n", s->cheap_probe_interval);
        zrds_syslog_debug(level, "Thorough_Probe_Intvl: %d\n", s->thorough_probe_interval);
        zrds_syslog_debug(level, "Retry_count: %d\n", s->retry_count);
        zrds_syslog_debug(level, "Retry_Interval: %d\n", s->retry_interval);
        zrds_syslog_debug(level, "Start_Timeout: %d\n", s->start_timeout);
        zrds_syslog_debug(level, "Stop_Timeout: %d\n", s->stop_timeout);
        zrds_syslog_debug(level, "Monitor_Stop_Timeout: %d\n", s->monitor_stop_timeout);
        zrds_syslog_debug(level, "Scalable: %d\n", s->scalable);
        print_list(level, "Port_list: %s\n", s->port_list);
    }
    const zrds_extprop_t *x = r->extprop;
    if (x != nullptr) {
        print_list(level, "ConfDirList: %s\n", x->confdir_list);
        if (x->paramtable_version != nullptr)
            zrds_syslog_debug(level, "Paramtable_Vers: %s\n", x->paramtable_version);
        zrds_syslog_debug(level, "ZRDS_EXTPROP_MONITOR_RETRY_COUNT: %d\n", x->monitor_retry_count);
        zrds_syslog_debug(level, "ZRDS_EXTPROP_MONITOR_RETRY_INTERVAL: %d\n", x->monitor_retry_interval);
        zrds_syslog_debug(level, "Probe_Timeout: %d\n", x->probe_timeout);
    }
}

// An unset text property is left out of the dump altogether, while numbers and the node list are
// logged in every case; a missing list shows up as "NULL" through print_list.
void print_rt(int level, const zrds_rt_info_t *t)
{
    zrds_syslog_debug(level, "=== RT properties ===\n");
    if (t->svc_name != nullptr)
        zrds_syslog_debug(level, "Svc_Name: %s\n", t->svc_name);
    zrds_syslog_debug(level, "Single_Instance: %d\n", t->single_instance);
    zrds_syslog_debug(level, "Init_Nodes: %d\n", t->init_nodes);
    print_list(level, "Install_Nodes: %s\n", t->installed_nodes);
    zrds_syslog_debug(level, "FailOver: %d\n", t->failover);
    zrds_syslog_debug(level, "Api_Version: %d\n", t->api_version);
    if (t->rt_version != nullptr)
        zrds_syslog_debug(level, "RT_Version: %s\n", t->rt_version);
    if (t->rt_basedir != nullptr)
        zrds_syslog_debug(level, "BaseDir: %s\n", t->rt_basedir);
    if (t->start_method != nullptr)
        zrds_syslog_debug(level, "Start_Method: %s\n", t->start_method);
    if (t->stop_method != nullptr)
        zrds_syslog_debug(level, "Stop_Method: %s\n", t->stop_method);
}

// Expects a non-null g, which zrds_print_ptable checks before calling. Path_Prefix is the one line
// here that can be missing.
void print_rg(int level, const zrds_rg_info_t *g)
{
    zrds_syslog_debug(level, "=== RG properties ===\n");
    print_list(level, "Nodelist: %s\n", g->nodelist);
    zrds_syslog_debug(level, "Max_Primaries: %d\n", g->maximum_primaries);
    zrds_syslog_debug(level, "Desired_Primaries: %d\n", g->desired_primaries);
    print_list(level, "Global_R_Used: %s\n", g->global_resources_used);
    zrds_syslog_debug(level, "RG_mode: %d\n", g->rg_mode);
    zrds_syslog_debug(level, "RG_Impl_Net_Depend: %d\n", g->implicit_network_dependencies);
    if (g->pathprefix != nullptr)
        zrds_syslog_debug(level, "Path_Prefix: %s\n", g->pathprefix);
}

// Works from the inside out: what sysdef and extprop own, then those two structures, then r. They
// are reachable only through r here, so r has to go last.
void free_r_info(zrds_r_info_t *r)
{
    if (r == nullptr)
        return;
    // The contents must be released before the structure that points to them. The sizeof is worked
    // out from the type and does not read through the pointer.
    release_owned(r->sysdef, sizeof *r->sysdef);
    free(r->sysdef);
    release_owned(r->extprop, sizeof *r->extprop);
    free(r->extprop);
    release_owned(r, sizeof *r);
    free(r);
}

void free_rg_info(zrds_rg_info_t *g)
{
    release_owned(g, sizeof *g);
    free(g);
}

void free_rt_info(zrds_rt_info_t *t)
{
    // A table whose type information was not loaded has a null pointer here, and svc_name below is
    // read through t, so this check must come first.
    if (t == nullptr)
        return;
    free(t->svc_name);
    release_owned(t, sizeof *t);
    free(t);
}

} // namespace

// Releases the three property groups but keeps the table itself and its method_name. Each pointer
// is cleared after its release, so a later zrds_print_ptable reports the group as not available
// instead of reading freed memory.
void zrds_free_ptable_elements(zrds_ptable_t *table)
{
    if (table == nullptr)
        return;
    free_r_info(table->r_info);
    table->r_info = nullptr;
    free_rg_info(table->rg_info);
    table->rg_info = nullptr;
    free_rt_info(table->rt_info);
    table->rt_info = nullptr;
}

// The full release, ending with the table, so the caller's pointer is dead afterwards. The
// elements have to go before the table because their pointers are stored in it.
void zrds_free_ptable(zrds_ptable_t *table)
{
    if (table == nullptr)
        return;
    free(table->method_name);
    zrds_free_ptable_elements(table);
    free(table);
}

// The handles are closed even when table is null, since zrds_free_ptable simply returns in that
// case. The table is released first, while the handles are still open.
void zrds_cleanup(zrds_ptable_t *table)
{
    zrds_free_ptable(table);
    zrds_props::close_handles();
}

void zrds_print_ptable(int level, const zrds_ptable_t *table)
{
    if (table == nullptr)
        return;
    // zrds_syslog_debug drops a message whose level is above the current debug level. With the
    // cap, a dump requested at level 12 is logged at 9 and so appears once the debug level reaches
    // 9.
    if (level > 9)
        level = 9;
    print_name(level, "R_Name: %s\n", "R_Name", table->r_name);
    print_name(level, "RT_Name: %s\n", "RT_Name", table->rt_name);
    print_name(level, "RG_Name: %s\n", "RG_Name", table->rg_name);
    print_name(level, "Current_Method: %s\n", "Current_Method", table->method_name);
    switch (table->method_opcode) {
    case ZRDS_OP_NONE:
        zrds_syslog_debug(level, "Method_Opcode: None\n");
        break;
    case ZRDS_OP_CREATE_R:
        zrds_syslog_debug(level, "Method_Opcode: Create_R\n");
        break;
    case ZRDS_OP_UPDATE_R:
        zrds_syslog_debug(level, "Method_Opcode: Update_R\n");
        break;
    case ZRDS_OP_UPDATE_RG:
        zrds_syslog_debug(level, "Method_Opcode: Update_RG\n");
        break;
    default: // an opcode outside 0..3 prints no line
        break;
    }
    // A group that was not loaded, or was already released, gets a line saying so. The helpers can
    // therefore use their pointer without a check of their own.
    if (table->r_info != nullptr)
        print_r(level, table->r_info);
    else
        zrds_syslog_debug(level, "R props not available\n");
    if (table->rt_info != nullptr)
        print_rt(level, table->rt_info);
    else
        zrds_syslog_debug(level, "RT props not available\n");
    if (table->rg_info != nullptr)
        print_rg(level, table->rg_info);
    else
        zrds_syslog_debug(level, "RG props not available\n");
}
