/* zrds_props.h - the property table: release, dump, retrieval, overrides, ports, initialization, extension lookup */
#ifndef ZRDS_PROPS_H
#define ZRDS_PROPS_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Release and dump. The release operations leave every value that belongs
 * to an HA API handle alone; what the library made itself (override texts
 * and lists, parsed port entries) goes with the record that holds it.
 */
void zrds_free_ptable(zrds_ptable_t *table);
/* Releases the records and sets them absent; names, method and opcode stay. */
void zrds_free_ptable_elements(zrds_ptable_t *table);
/* zrds_free_ptable, then closes the resource, type and group handles. */
void zrds_cleanup(zrds_ptable_t *table);
/* Writes the table to the debug log at `level` (above 9: 9). */
void zrds_print_ptable(int level, const zrds_ptable_t *table);

/*
 * Cluster reads through the handles zrds_process_ptable opened.
 * 0 success (the place holds a new record), ZRDS_READ_AGAIN (-2) the
 * configuration changed (ZRHA_ERR_SEQID), -1 any other failure (the place
 * holds none).
 */
int zrds_get_r_info(const char *r_name, zrds_r_info_t **r_info);
int zrds_get_rg_info(const char *rg_name, zrds_rg_info_t **rg_info);
int zrds_get_rt_info(const char *rt_name, zrds_rt_info_t **rt_info);

/* Overrides "name=value": 0 applied or ignored, -1 failure (logged). */
int zrds_process_sysdef_prop(const char *arg, zrds_sysdef_prop_t **sysdef);
int zrds_process_common_extprop(const char *arg, zrds_extprop_t **extprop);
int zrds_process_rg_prop(const char *arg, zrds_rg_info_t **rg_info);

/* Port_list parse error codes (zrds_parse_port_list). */
#define ZRDS_PORT_ERR_NOMEM 1      /* out of memory */
#define ZRDS_PORT_ERR_EMPTY 2      /* required but absent or empty */
#define ZRDS_PORT_ERR_NULL_ELEM 3  /* an element is absent */
#define ZRDS_PORT_ERR_NO_PROTO 4   /* no '/' in the element */
#define ZRDS_PORT_ERR_BAD_PROTO 5  /* protocol not in the name table */
#define ZRDS_PORT_ERR_BAD_PORT 6   /* not a valid port number */
#define ZRDS_PORT_ERR_BAD_HOST 7   /* the host does not convert */

/* One entry of a name table; the table ends with an entry without name. */
typedef struct zrds_name_code {
    const char *name;
    int code;
} zrds_name_code_t;

/* "tcp" 6, "udp" 17. */
extern const zrds_name_code_t zrds_proto_names[];

/*
 * Parses `list` into `entries` (one per string, filled in order). 0, or -1
 * with *err_code set and *err_text a new text (or NULL) the caller frees.
 * Entries filled before an error stay filled; their host records are the
 * caller's.
 */
int zrds_parse_port_list(const zrha_str_array_t *list, int required, const zrds_name_code_t *names,
                         int *err_code, char **err_text, zrds_port_entry_t *entries);
/*
 * Allocates the entry array into *entries and parses `list` (at least one
 * string). 0 parsed; 1 malformed element; 2 out of memory or internal error.
 * The array (possibly partly filled) stays in *entries in every case.
 */
int zrds_process_r_sys_prop_port_list(const zrha_str_array_t *list, const char *value_text, int scalable,
                                      zrds_port_entry_t **entries);
/*
 * Every IPv4 address of the resource's network resources as one new array
 * (*ips, *count), in resource order. 0, -1, or the discovery's failure.
 */
int zrds_get_all_ip_for_r(const zrds_ptable_t *table, zrds_host_ip_t **ips, int *count);

/* The method command line. */
#define ZRDS_OPTSTRING "R:T:G:r:x:g:cu"

/* Builds the whole table from the command line: 0 (*table set) or -1. */
int zrds_initialize(int argc, char *argv[], zrds_ptable_t **table);
/* First pass: names and opcode. 0 (*table set) or -1. */
int zrds_init_ptable(int argc, char *argv[], zrds_ptable_t **table);
/* Handles, cluster reads, second pass, retries on a changed configuration. */
int zrds_process_ptable(int argc, char *argv[], zrds_ptable_t **table);

/*
 * Extension property lookup: 0 found (*value set), 1 not found, 2 error.
 * A value from the command line is new: the caller frees the record and
 * its text or list (a list the library builds is one allocation, released
 * by one free). A value from the cluster belongs to the resource handle.
 */
int zrds_get_ext_prop(int argc, char *argv[], const char *name, int type, zrha_extprop_value_t **value);
int zrds_get_ext_prop_from_args(int argc, char *argv[], const char *name, int type,
                                zrha_extprop_value_t **value);
int zrds_get_ext_prop_from_conf(const char *name, zrha_extprop_value_t **value);
/* Frees a value the command line gave (the record and its text or list). */
void zrds_free_ext_prop(zrha_extprop_value_t *value);

#ifdef __cplusplus
}
#endif

#include "zrds_props_monitor.h" /* the monitor restart */

#endif /* ZRDS_PROPS_H */
