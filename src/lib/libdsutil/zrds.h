/*
 * zrds.h - the data service utility library: shared types, and the
 * declarations of every area (one header per area, included below).
 *
 * Conventions: functions return an int status, 0 success and -1 failure,
 * unless their header lists more outcomes. Each function logs its own
 * failure before it returns. Values read through an HA API handle belong to
 * the handle.
 */
#ifndef ZRDS_H
#define ZRDS_H

#include <stdint.h>

#include "zrha.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An integer extension property that the resource does not define. */
#define PROP_UNSET (-99)

/*
 * What a library read returns when the cluster's configuration changed
 * under its handle (ZRHA_ERR_SEQID): open again and read it all again.
 */
#define ZRDS_READ_AGAIN (-2)

/* Why a method runs. */
#define ZRDS_OP_NONE 0      /* no option */
#define ZRDS_OP_CREATE_R 1  /* -c: the resource is being created */
#define ZRDS_OP_UPDATE_R 2  /* -u: the resource is being updated */
#define ZRDS_OP_UPDATE_RG 3 /* -g: its resource group is being updated */

/* Fixed buffer sizes that decide messages. */
#define ZRDS_PATH_BUF 1024   /* paths, tags, method command lines */
#define ZRDS_PMF_CMD_BUF 2048 /* process-monitor command lines */
#define ZRDS_INTERNAL_BUF 1024 /* detail text of "INTERNAL ERROR: %s." */

/* A host with its IPv4 address (260 bytes). */
typedef struct zrds_host_ip {
    char host[256]; /* the host as written, NUL-terminated */
    uint8_t ip[4];  /* IPv4 address, network byte order */
} zrds_host_ip_t;

/* One parsed Port_list element. */
typedef struct zrds_port_entry {
    int port;                /* port number, at least 1 */
    int proto;               /* IP protocol number: 6 tcp, 17 udp */
    int has_host;            /* 1 when the element names a host */
    zrds_host_ip_t *host_ip; /* the host, or NULL when has_host is 0 */
} zrds_port_entry_t;

/* The resource's system-defined properties. */
typedef struct zrds_sysdef_prop {
    zrha_str_array_t *resource_dependencies;      /* Resource_dependencies */
    zrha_str_array_t *resource_dependencies_weak; /* Resource_dependencies_weak */
    zrha_str_array_t *network_resources_used;     /* Network_resources_used, NULL when undefined */
    int failover_mode;                            /* Failover_mode: 0 NONE, 1 HARD, 2 other */
    int cheap_probe_interval;                     /* Cheap_probe_interval */
    int thorough_probe_interval;                  /* Thorough_probe_interval: the probe's period */
    int retry_count;                              /* Retry_count */
    int retry_interval;                           /* Retry_interval */
    int scalable;                                 /* Scalable */
    zrha_str_array_t *port_list;                  /* Port_list */
    zrds_port_entry_t *port_entries;              /* parsed port_list, NULL when it has no elements */
    int start_timeout;                            /* START_TIMEOUT */
    int stop_timeout;                             /* STOP_TIMEOUT */
    int monitor_stop_timeout;                     /* MONITOR_STOP_TIMEOUT */
} zrds_sysdef_prop_t;

/* The extension properties the library knows by name. */
typedef struct zrds_extprop {
    zrha_str_array_t *confdir_list; /* Confdir_list, NULL when undefined */
    char *paramtable_version;       /* Paramtable_version, NULL when undefined */
    int monitor_retry_count;        /* Monitor_retry_count, PROP_UNSET when undefined */
    int monitor_retry_interval;     /* Monitor_retry_interval, PROP_UNSET when undefined */
    int probe_timeout;              /* Probe_timeout, PROP_UNSET when undefined */
} zrds_extprop_t;

/* The resource record. */
typedef struct zrds_r_info {
    int on_off_switch;           /* On_off_switch */
    int monitored_switch;        /* Monitored_switch: 1 monitoring enabled */
    int status;                  /* Status, as the HA API fills it */
    int status_node;             /* Status_Node for the local host */
    int resource_state;          /* Resource_state */
    int resource_state_node;     /* Resource_state_Node for the local host */
    zrds_sysdef_prop_t *sysdef;  /* owned */
    zrds_extprop_t *extprop;     /* owned */
} zrds_r_info_t;

/* The resource group record. */
typedef struct zrds_rg_info {
    zrha_str_array_t *nodelist;              /* Nodelist */
    int maximum_primaries;                   /* Maximum_primaries */
    int desired_primaries;                   /* Desired_primaries */
    zrha_str_array_t *global_resources_used; /* Global_resources_used */
    zrha_str_array_t *resource_list;         /* Resource_list */
    int rg_mode;                             /* RG_mode: 1 failover, 2 scalable */
    int implicit_network_dependencies;       /* Implicit_network_dependencies */
    char *pathprefix;                        /* Pathprefix */
    int pingpong_interval;                   /* only set by a -g override */
} zrds_rg_info_t;

/* The resource type record. */
typedef struct zrds_rt_info {
    char *svc_name;                   /* owned: the type name after its first '.' */
    int single_instance;              /* Single_instance */
    int init_nodes;                   /* Init_nodes */
    zrha_str_array_t *installed_nodes; /* Installed_nodes */
    int failover;                     /* Failover */
    int api_version;                  /* API_version */
    char *rt_version;                 /* RT_version, NULL when undefined */
    char *rt_basedir;                 /* RT_basedir */
    char *start_method;               /* START, relative to rt_basedir */
    char *stop_method;                /* STOP, relative to rt_basedir */
} zrds_rt_info_t;

/* The property table of one method invocation. */
typedef struct zrds_ptable {
    const char *r_name;      /* -R, refers into argv */
    const char *rt_name;     /* -T, refers into argv */
    const char *rg_name;     /* -G, refers into argv */
    zrds_r_info_t *r_info;   /* NULL until read */
    zrds_rg_info_t *rg_info; /* NULL until read */
    zrds_rt_info_t *rt_info; /* NULL until read */
    char *method_name;       /* owned: last component of argv[0] */
    int method_opcode;       /* ZRDS_OP_* */
} zrds_ptable_t;

/* Network address resources. */
#define ZRDS_NET_LOGICAL_HOSTNAME 0
#define ZRDS_NET_SHARED_ADDRESS 1
#define ZRDS_NET_TYPE_UNSET 2
#define ZRDS_NET_NOT_NETWORK 3

typedef struct zrds_net_resource {
    char *name;     /* owned: the resource's name */
    int nodeid;     /* node on which its group is online, -1 nowhere */
    int num_ip;     /* addresses used in ips */
    uint32_t *ips;  /* owned: IPv4 addresses, network byte order */
} zrds_net_resource_t;

typedef struct zrds_net_resource_list {
    zrds_net_resource_t *entries; /* NULL while empty */
    int num_entries;
} zrds_net_resource_list_t;

/* Process-monitor tag types and tag status values. */
#define ZRDS_PMF_TYPE_SVC 0
#define ZRDS_PMF_TYPE_MON 1
#define ZRDS_PMF_TYPE_OTHER 2
#define ZRDS_PMF_TYPE_SVC_LEVEL1 3

#define ZRDS_PMF_RUNNING 1
#define ZRDS_PMF_NOT_RUNNING 2
#define ZRDS_PMF_STATUS_ERROR 3

/* Probe history. */
typedef struct zrds_probe_record {
    struct zrds_probe_record *p_next; /* next older record, NULL at the oldest */
    struct zrds_probe_record *p_prev; /* next newer record, NULL at the newest */
    uint32_t p_tstamp;                /* evaluation time, seconds since the epoch */
    float p_status;                   /* failure amount of the cycle */
} zrds_probe_record_t;

typedef struct zrds_probe_summary {
    zrds_probe_record_t *s_list;   /* newest record */
    zrds_probe_record_t *s_oldest; /* oldest record still held */
    int32_t s_interval;            /* window in seconds: Retry_interval */
    float s_theresold;             /* failover threshold: Retry_count */
    float s_current;               /* sum of p_status in the window */
    float s_perf;                  /* smoothed response time of successful probes */
} zrds_probe_summary_t;

#define ZRDS_FM_NO_ACTION 1
#define ZRDS_FM_RESTART 2
#define ZRDS_FM_FAILOVER 3
#define ZRDS_FM_NOMEM 4

/* Storage check outcomes. */
#define ZRDS_MTKP_NONE 0
#define ZRDS_MTKP_WRONG_GROUP 1
#define ZRDS_MTKP_NOT_ONLINE 2
#define ZRDS_MTKP_ONLINE_ELSEWHERE 3
#define ZRDS_MTKP_ONLINE_LOCAL 4

#ifdef __cplusplus
}
#endif

/* The areas' operations. */
#include "zrds_util.h"  /* logging, status, storage check, probe values */
#include "zrds_props.h" /* property table, overrides, ports, initialization */
#include "zrds_net.h"   /* network addresses, nodes, timed TCP, secure mode */
#include "zrds_pmf.h"   /* process monitor tags and commands, restart, failover */
#include "zrds_fm.h"    /* probe history, decisions, notification socket */

#endif /* ZRDS_H */
