// zrds_util_mtkp.cpp - whether the storage resources a resource depends on
// are online and mounted on this node.
#include "zrds_util_mtkp.h"

#include <mntent.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "zrds_own.h"

namespace {

constexpr const char *MTKP_TYPE = "ORNX.Mountkeeper";
constexpr const char *MOUNTS_PROP = "FilesystemMountPoints";
// On Linux the mounted-file-system table; "/etc/mnttab" elsewhere.
constexpr const char *SYSTEM_TABLE = "/proc/self/mounts";

const char *mount_table = SYSTEM_TABLE;

void prop_error(const char *prop, int rc)
{
    zrds_syslog(LOG_ERR, "Failed to retrieve the resource property %s: %s.", prop, zrds_error_string(rc));
}

using zrds::MountTable;
using zrds::ResourceHandle;

// 0 when the table has an entry mounted exactly on `dir`, -1 when it has
// none, a positive error number when it cannot be searched.
int find_mount(FILE *table, const char *dir)
{
    rewind(table);
    struct mntent entry;
    char buf[16384]; // overlay mounts have long option lists
    while (getmntent_r(table, &entry, buf, sizeof buf) != nullptr) {
        if (strcmp(entry.mnt_dir, dir) == 0)
            return 0;
    }
    // The end of the table, or a read error.
    if (ferror(table)) {
        int err = errno != 0 ? errno : EIO;
        clearerr(table);
        return err;
    }
    return -1;
}

// 0 when every mount point is mounted, -1 as soon as one is not, a
// positive value when the mount table cannot be read.
int are_all_fs_mounted(const zrha_str_array_t *mounts)
{
    MountTable table(setmntent(mount_table, "r"));
    if (table.get() == nullptr) {
        zrds_internal_error("fopen : %s", strerror(errno));
        return 1;
    }
    for (uint32_t i = 0; i < mounts->count; i++) {
        const char *dir = mounts->values[i] != nullptr ? mounts->values[i] : "";
        int rc = find_mount(table.get(), dir);
        if (rc == -1) {
            zrds_syslog(LOG_DEBUG, "No filesystem mounted on %s.", dir);
            return -1;
        }
        if (rc > 0) {
            zrds_internal_error("getmntany : %s", strerror(rc));
            return rc;
        }
    }
    return 0;
}

// What one pass over the dependencies came to.
enum class Scan { Done, ReadAgain, Failed };

struct ScanState {
    const zrds_ptable_t *ptable;
    const char *nodename;
    int remote = 0;  // storage dependencies online only on another node
    int storage = 0; // storage dependencies whose group was read
    int outcome = ZRDS_MTKP_NONE;
    bool decided = false; // an outcome that ends the scan at once
};

// How the look at a dependency ends after a read that did not answer 0:
// read again when the configuration changed under the handle, else failed,
// logged by `log`.
template <typename Log> Scan unread(int rc, Log log)
{
    if (rc == ZRHA_ERR_SEQID)
        return Scan::ReadAgain;
    log();
    return Scan::Failed;
}

Scan unread(int rc, const char *prop)
{
    return unread(rc, [rc, prop] { prop_error(prop, rc); });
}

// Looks at one dependency. Scan::Done goes on with the next name (or, with
// st.decided, ends the scan with st.outcome).
Scan check_one(ScanState &st, const char *name)
{
    ResourceHandle r;
    int rc = zrha_resource_open(name, nullptr, r.place());
    if (rc != 0)
        return unread(rc, [rc] {
            zrds_syslog(LOG_ERR, "Failed to retrieve the resource handle: %s.", zrds_error_string(rc));
        });

    char *type = nullptr;
    rc = zrha_resource_get(r.get(), "Type", &type);
    if (rc != 0)
        return unread(rc, [rc] {
            zrds_syslog(LOG_ERR, "Failed to get the resource type name:  %s.", zrds_error_string(rc));
        });
    if (type == nullptr || strcmp(type, MTKP_TYPE) != 0)
        return Scan::Done;

    zrha_extprop_value_t *value = nullptr;
    rc = zrha_resource_get(r.get(), "Extension", MOUNTS_PROP, &value);
    if (rc != 0)
        return unread(rc, MOUNTS_PROP);
    const zrha_str_array_t *mounts = value != nullptr ? value->val.val_strarray : nullptr;
    if (mounts == nullptr || mounts->count == 0)
        return Scan::Done;

    char *group = nullptr;
    rc = zrha_resource_get(r.get(), "Group", &group);
    if (rc != 0)
        return unread(rc, "Group");
    st.storage++;
    if (group == nullptr || strcmp(group, st.ptable->rg_name) != 0) {
        zrds_syslog(LOG_ERR, "Resource <%s> must be in the same resource group as <%s>.", name,
                    st.ptable->r_name);
        st.outcome = ZRDS_MTKP_WRONG_GROUP;
        st.decided = true;
        return Scan::Done;
    }

    rc = are_all_fs_mounted(mounts);
    if (rc == 0)
        return Scan::Done;
    if (rc > 0)
        return Scan::Failed;

    int state = -1;
    rc = zrha_resource_get(r.get(), "Resource_state", &state);
    if (rc != 0)
        return unread(rc, "Resource_state");
    if (state == ZRHA_RSTATE_ONLINE)
        return Scan::Done;

    const zrha_str_array_t *nodes = st.ptable->rg_info != nullptr ? st.ptable->rg_info->nodelist : nullptr;
    if (nodes == nullptr) {
        zrds_internal_error("%s", "nodelist is null");
        return Scan::Failed;
    }
    bool online_elsewhere = false;
    for (uint32_t i = 0; i < nodes->count && !online_elsewhere; i++) {
        const char *node = nodes->values[i];
        if (node == nullptr || strcasecmp(node, st.nodename) == 0)
            continue;
        int node_state = -1;
        rc = zrha_resource_get(r.get(), "Resource_state_Node", node, &node_state);
        if (rc != 0)
            return unread(rc, "Resource_state_Node");
        online_elsewhere = node_state == ZRHA_RSTATE_ONLINE;
    }
    r.reset();
    if (online_elsewhere) {
        st.remote++;
        return Scan::Done;
    }
    zrds_syslog(LOG_INFO, "Resource %s is not online anywhere.", name);
    st.outcome = ZRDS_MTKP_NOT_ONLINE;
    st.decided = true;
    return Scan::Done;
}

// One pass over both dependency lists.
Scan scan(ScanState &st)
{
    const zrds_sysdef_prop_t *sp = st.ptable->r_info->sysdef;
    const zrha_str_array_t *lists[] = {sp->resource_dependencies, sp->resource_dependencies_weak};
    for (const zrha_str_array_t *list : lists) {
        if (list == nullptr)
            continue;
        for (uint32_t i = 0; i < list->count; i++) {
            Scan s = check_one(st, list->values[i] != nullptr ? list->values[i] : "");
            if (s != Scan::Done || st.decided)
                return s;
        }
    }
    if (st.remote > 0)
        st.outcome = ZRDS_MTKP_ONLINE_ELSEWHERE;
    else if (st.storage > 0)
        st.outcome = ZRDS_MTKP_ONLINE_LOCAL;
    else
        st.outcome = ZRDS_MTKP_NONE;
    return Scan::Done;
}

} // namespace

const char *zrds_mtkp_set_table(const char *path)
{
    const char *old = mount_table;
    mount_table = path != nullptr ? path : SYSTEM_TABLE;
    return old;
}

int zrds_mtkp_check(const zrds_ptable_t *ptable, int *outcome)
{
    char *nodename = nullptr;
    int rc = zrha_cluster_getnodename(&nodename);
    if (rc != 0 || nodename == nullptr) {
        zrds_internal_error("%s", zrds_error_string(rc));
        free(nodename);
        return ZRDS_MTKP_ERR;
    }
    int result = ZRDS_MTKP_ERR;
    for (;;) {
        ScanState st{ptable, nodename};
        Scan s = scan(st);
        if (s == Scan::ReadAgain) {
            // The configuration changed under an open handle: start over.
            sleep(1);
            continue;
        }
        if (s == Scan::Done) {
            *outcome = st.outcome;
            result = 0;
        }
        break;
    }
    free(nodename);
    return result;
}
