/*
 * zrha.h - the cluster's HA API as the data service uses it.
 *
 * Every call returns an int error code, 0 on success. Values read through a
 * handle belong to that handle and stay valid until it is closed; the caller
 * never releases them. Every close accepts a handle that was never opened
 * (a null handle).
 *
 * The get calls take the handle, the property tag, and then, by tag:
 *   - tags ending in "_Node" and "NodeId_Nodename": the node name
 *     (const char *), then the place of the value;
 *   - "Extension": the extension property name (const char *), then a
 *     zrha_extprop_value_t ** that receives the value;
 *   - every other tag: the place of the value only.
 * The cluster's tags: "NodeId_Nodename", "Nodenames", "Nodeids",
 * "Resourcegroupnames" (every resource group, in creation order),
 * "Clustername", "Local_nodename".
 * The place's type follows the property's type: int * for int, boolean and
 * enum properties (TRUE is 1), char ** for text, zrha_str_array_t ** for
 * string arrays.
 */
#ifndef ZRHA_H
#define ZRHA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes. */
#define ZRHA_ERR_NOERR 0     /* success */
#define ZRHA_ERR_NOMEM 1     /* out of memory */
#define ZRHA_ERR_HANDLE 2    /* invalid or closed handle */
#define ZRHA_ERR_INVAL 3     /* invalid argument */
#define ZRHA_ERR_INTERNAL 4  /* internal error of the HA API */
#define ZRHA_ERR_ACCESS 5    /* permission denied */
#define ZRHA_ERR_RG 6        /* no such resource group */
#define ZRHA_ERR_SEQID 7     /* the configuration changed while the handle was open */
#define ZRHA_ERR_RSRC 8      /* no such resource */
#define ZRHA_ERR_RT 9        /* no such resource type */
#define ZRHA_ERR_CLUSTER 10  /* the cluster store cannot be reached */
#define ZRHA_ERR_MEMBER 11   /* the node is not a member of the cluster */
#define ZRHA_ERR_STATE 12    /* the request is not allowed in the current state */
#define ZRHA_ERR_NORGM 13    /* no resource group manager runs on this node */
#define ZRHA_ERR_NOTARGET 14 /* no other node can take the resource group */
#define ZRHA_ERR_PROP 15     /* the object does not define the property */
#define ZRHA_ERR_TIMEOUT 16  /* the store stayed busy past its time-out */
#define ZRHA_ERR_TYPE 17     /* the value does not fit the property's type */
#define ZRHA_ERR_MAX 17

/* Resource status codes (zrha_resource_setstatus, "Status", "Status_Node"). */
#define ZRHA_RSTATUS_OK 0
#define ZRHA_RSTATUS_OFFLINE 1
#define ZRHA_RSTATUS_FAULTED 2
#define ZRHA_RSTATUS_DEGRADED 3
#define ZRHA_RSTATUS_UNKNOWN 4

/* Resource states ("Resource_state", "Resource_state_Node"). */
#define ZRHA_RSTATE_ONLINE 0
#define ZRHA_RSTATE_OFFLINE 1
#define ZRHA_RSTATE_START_FAILED 2
#define ZRHA_RSTATE_STOP_FAILED 3
#define ZRHA_RSTATE_MONITOR_FAILED 4
#define ZRHA_RSTATE_ONLINE_NOT_MONITORED 5
#define ZRHA_RSTATE_STARTING 6
#define ZRHA_RSTATE_STOPPING 7

/* Resource group states ("RG_state", "RG_state_Node"). */
#define ZRHA_RGSTATE_UNMANAGED 0
#define ZRHA_RGSTATE_ONLINE 1
#define ZRHA_RGSTATE_OFFLINE 2
#define ZRHA_RGSTATE_PENDING_ONLINE 3
#define ZRHA_RGSTATE_PENDING_OFFLINE 4
#define ZRHA_RGSTATE_ERROR_STOP_FAILED 5
#define ZRHA_RGSTATE_ONLINE_FAULTED 6

/* Resource group modes ("RG_mode"). */
#define ZRHA_RGMODE_FAILOVER 1
#define ZRHA_RGMODE_SCALABLE 2

/* Failover modes ("Failover_mode"). */
#define ZRHA_FOMODE_NONE 0
#define ZRHA_FOMODE_HARD 1
#define ZRHA_FOMODE_SOFT 2

/* Extension property type codes (zrha_extprop_value_t.prop_type). */
#define ZRHA_PTYPE_STRING 0
#define ZRHA_PTYPE_INT 1
#define ZRHA_PTYPE_BOOLEAN 2
#define ZRHA_PTYPE_ENUM 3
#define ZRHA_PTYPE_STRINGARRAY 4

/* The HA API's string array. */
typedef struct zrha_str_array {
    uint32_t count;   /* number of strings */
    int all_values;   /* all-values flag; 0 in arrays the library builds */
    char **values;    /* count strings, in order */
} zrha_str_array_t;

/* The value of one extension property (tag "Extension"). */
typedef struct zrha_extprop_value {
    int prop_type; /* ZRHA_PTYPE_*: 0 text, 1 int, 2 boolean, 3 text, 4 string array */
    union {
        char *val_str;             /* types 0 and 3 */
        int val_int;               /* type 1 */
        int val_boolean;           /* type 2 */
        zrha_str_array_t *val_strarray; /* type 4 */
    } val;
} zrha_extprop_value_t;

/* Opaque handles; a null handle is "none". */
typedef struct zrha_handle *zrha_resource_t;
typedef struct zrha_handle *zrha_resourcegroup_t;
typedef struct zrha_handle *zrha_resourcetype_t;
typedef struct zrha_handle *zrha_cluster_t;

int zrha_resource_open(const char *rname, const char *rgname, zrha_resource_t *handle);
int zrha_resource_get(zrha_resource_t handle, const char *tag, ...);
int zrha_resource_close(zrha_resource_t handle);

int zrha_resourcegroup_open(const char *rgname, zrha_resourcegroup_t *handle);
int zrha_resourcegroup_get(zrha_resourcegroup_t handle, const char *tag, ...);
int zrha_resourcegroup_close(zrha_resourcegroup_t handle);

int zrha_resourcetype_open(const char *rtname, zrha_resourcetype_t *handle);
int zrha_resourcetype_get(zrha_resourcetype_t handle, const char *tag, ...);
int zrha_resourcetype_close(zrha_resourcetype_t handle);

int zrha_cluster_open(zrha_cluster_t *handle);
int zrha_cluster_get(zrha_cluster_t handle, const char *tag, ...);
int zrha_cluster_close(zrha_cluster_t handle);

/* The local node's name (its host name) in new storage that the caller frees. */
int zrha_cluster_getnodename(char **nodename);

/* Sets the resource's status code and status message on this node. */
int zrha_resource_setstatus(const char *rname, const char *rgname, int status, const char *msg);

/*
 * What a fault monitor reports on this node, for the resource group
 * manager's metrics: one probe sweep (the sum of its failure weights and its
 * duration in seconds), and a restart, by "monitor" (it ran STOP and START
 * itself) or "pmfd" (it let the process monitor start a dead instance again).
 */
int zrha_resource_probe_report(const char *rname, const char *rgname, float failure, float seconds);
int zrha_resource_restart_report(const char *rname, const char *rgname, const char *by);

/* "CHECK_RESTART", "RESTART" or "GIVEOVER" for the resource of the group. */
int zrha_control(const char *tag, const char *rgname, const char *rname);

/* A text for every error code; it stays valid. */
const char *zrha_strerror(int err);

/*
 * The platform path of a fixed absolute path: the root prefix of the
 * environment variable ZR_ROOT (empty: the real "/") followed by the path.
 * Writes it NUL-terminated into buf and returns its length, or -1 when it
 * does not fit in size bytes.
 */
int zrha_path(const char *path, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* ZRHA_H */
