// zrds_props_init.cpp - the method command line into a complete property
// table: the first option pass, the cluster reads, the overrides, and the
// retry on a changed configuration.
#include "zrds_props.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "zr_api.h"
#include "zrds_props_internal.h"

namespace zrds_props {

zrha_resourcegroup_t rg_handle = nullptr;
zrha_resourcetype_t rt_handle = nullptr;
zrha_resource_t rs_handle = nullptr;

void close_handles()
{
    zrha_resource_close(rs_handle);
    rs_handle = nullptr;
    zrha_resourcetype_close(rt_handle);
    rt_handle = nullptr;
    zrha_resourcegroup_close(rg_handle);
    rg_handle = nullptr;
}

} // namespace zrds_props

using namespace zrds_props;

namespace {

constexpr const char *USAGE = "Usage: %s [-c|-u] -R <resource-name> -T <type-name> -G <group-name> "
                              "[-r sys_def_prop=values ...] [-x ext_prop=values ...].";

// The program's own name for messages.
const char *prog(char *argv[]) { return argv != nullptr && argv[0] != nullptr ? argv[0] : ""; }

// Restarts the standard option parser at the first option, quietly: a bad
// option is reported with the usage message, not by the parser.
void restart_options()
{
    optind = 0; // 0 makes the parser start afresh, also after an aborted walk
    opterr = 0;
}

// How one attempt ended: done, failed before any record (a handle that
// cannot be opened), to be read again (the configuration changed under
// the handles), or failed while reading or overriding.
enum class Attempt { Done, Failed, ReadAgain, Error };

// A read or an override that did not succeed.
Attempt decide(int code)
{
    return code == ZRHA_ERR_SEQID || code == ZRDS_READ_AGAIN ? Attempt::ReadAgain : Attempt::Error;
}

bool alloc_create_records(zrds_ptable_t *t)
{
    t->rg_info = static_cast<zrds_rg_info_t *>(calloc(1, sizeof(zrds_rg_info_t)));
    if (t->rg_info == nullptr)
        return false;
    t->r_info = static_cast<zrds_r_info_t *>(calloc(1, sizeof(zrds_r_info_t)));
    if (t->r_info == nullptr)
        return false;
    t->r_info->sysdef = static_cast<zrds_sysdef_prop_t *>(calloc(1, sizeof(zrds_sysdef_prop_t)));
    if (t->r_info->sysdef == nullptr)
        return false;
    t->r_info->extprop = static_cast<zrds_extprop_t *>(calloc(1, sizeof(zrds_extprop_t)));
    return t->r_info->extprop != nullptr;
}

// The second pass: every override in command-line order, so that a later
// one replaces an earlier one.
Attempt apply_overrides(int argc, char *argv[], zrds_ptable_t *t)
{
    restart_options();
    int c;
    while ((c = getopt(argc, argv, ZRDS_OPTSTRING)) != -1) {
        int rc = 0;
        switch (c) {
        case 'R':
        case 'T':
        case 'G':
        case 'c':
        case 'u':
            continue;
        case 'g':
            rc = zrds_process_rg_prop(optarg, &t->rg_info);
            break;
        case 'r':
            rc = zrds_process_sysdef_prop(optarg, &t->r_info->sysdef);
            break;
        case 'x':
            rc = zrds_process_common_extprop(optarg, &t->r_info->extprop);
            break;
        default:
            zrds_syslog(LOG_ERR, "Invalid option -%c for the validate method.", optopt != 0 ? optopt : c);
            return decide(0);
        }
        if (rc != 0)
            return decide(rc);
    }
    return Attempt::Done;
}

Attempt attempt(int argc, char *argv[], zrds_ptable_t *t)
{
    int rc = zrha_resourcegroup_open(t->rg_name, &rg_handle);
    if (rc != 0) {
        zrds_syslog(LOG_ERR, "Failed to retrieve the resource group handle: %s.", zrds_error_string(rc));
        return Attempt::Failed;
    }
    rc = zrha_resourcetype_open(t->rt_name, &rt_handle);
    if (rc != 0) {
        zrds_syslog(LOG_ERR, "Failed to retrieve the resource type handle: %s.", zrds_error_string(rc));
        return Attempt::Failed;
    }
    if ((rc = zrds_get_rt_info(t->rt_name, &t->rt_info)) != 0)
        return decide(rc);
    if (t->method_opcode == ZRDS_OP_CREATE_R) {
        // The resource is not in the cluster yet: no resource handle.
        if (!alloc_create_records(t)) {
            zrds_syslog(LOG_ERR, "Out of memory.");
            return decide(0);
        }
    } else {
        rc = zrha_resource_open(t->r_name, t->rg_name, &rs_handle);
        if (rc != 0) {
            zrds_syslog(LOG_ERR, "Failed to retrieve the resource handle: %s.", zrds_error_string(rc));
            return Attempt::Failed;
        }
        if ((rc = zrds_get_r_info(t->r_name, &t->r_info)) != 0)
            return decide(rc);
        if ((rc = zrds_get_rg_info(t->rg_name, &t->rg_info)) != 0)
            return decide(rc);
    }
    if (t->method_opcode == ZRDS_OP_NONE)
        return Attempt::Done;
    Attempt a = apply_overrides(argc, argv, t);
    if (a != Attempt::Done || t->method_opcode != ZRDS_OP_CREATE_R)
        return a;
    // The group's current list, read after every override.
    rc = zrha_resourcegroup_get(rg_handle, "Resource_list", &t->rg_info->resource_list);
    if (rc != 0) {
        zrds_syslog(LOG_ERR, "Failed to retreive the resource group property %s: %s.", "Resource_list",
                    zrds_error_string(rc));
        return decide(rc);
    }
    return Attempt::Done;
}

} // namespace

int zrds_init_ptable(int argc, char *argv[], zrds_ptable_t **table)
{
    if (argc < 7) {
        zrds_syslog(LOG_ERR, USAGE, prog(argv));
        return -1;
    }
    auto *t = static_cast<zrds_ptable_t *>(calloc(1, sizeof(zrds_ptable_t)));
    if (t == nullptr) {
        zrds_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    const char *slash = strrchr(prog(argv), '/');
    t->method_name = strdup(slash != nullptr ? slash + 1 : prog(argv));
    if (t->method_name == nullptr) {
        zrds_syslog(LOG_ERR, "Out of memory.");
        free(t);
        return -1;
    }
    t->method_opcode = ZRDS_OP_NONE;
    restart_options();
    int c;
    while ((c = getopt(argc, argv, ZRDS_OPTSTRING)) != -1) {
        switch (c) {
        case 'R':
            t->r_name = optarg;
            break;
        case 'T':
            t->rt_name = optarg;
            break;
        case 'G':
            t->rg_name = optarg;
            break;
        case 'c':
            t->method_opcode = ZRDS_OP_CREATE_R;
            break;
        case 'u':
            t->method_opcode = ZRDS_OP_UPDATE_R;
            break;
        case 'g':
            if (t->method_opcode != ZRDS_OP_CREATE_R)
                t->method_opcode = ZRDS_OP_UPDATE_RG;
            break;
        case 'r':
        case 'x':
            break;
        default:
            zrds_syslog(LOG_ERR, USAGE, prog(argv));
            zrds_free_ptable(t);
            return -1;
        }
    }
    *table = t;
    return 0;
}

int zrds_process_ptable(int argc, char *argv[], zrds_ptable_t **table)
{
    if (table == nullptr || *table == nullptr)
        return -1;
    zrds_ptable_t *t = *table;
    for (;;) {
        Attempt a;
        {
            // The table's reads in one read transaction while nothing
            // changes in the store meanwhile.
            zr::SharedReads burst;
            a = attempt(argc, argv, t);
        }
        if (a == Attempt::Done)
            return 0;
        if (a == Attempt::ReadAgain) {
            zrds_syslog(LOG_ERR, "Retrying to retrieve the resource information.");
            zrds_free_ptable_elements(t);
            close_handles();
            continue;
        }
        if (a == Attempt::Error)
            zrds_syslog(LOG_ERR, "Failed to process the resource information.");
        zrds_free_ptable(t);
        *table = nullptr;
        return -1;
    }
}

int zrds_initialize(int argc, char *argv[], zrds_ptable_t **table)
{
    if (table == nullptr) {
        zrds_internal_error("Failed to retrieve the resource information: Null property table passed ");
        return -1;
    }
    if (zrds_init_ptable(argc, argv, table) != 0) {
        zrds_syslog(LOG_ERR, "Failed to retrieve the resource information.");
        return -1;
    }
    zrds_ptable_t *t = *table;
    zrds_syslog_init(t->r_name, t->rg_name, t->rt_name, t->method_name);
    return zrds_process_ptable(argc, argv, table);
}
