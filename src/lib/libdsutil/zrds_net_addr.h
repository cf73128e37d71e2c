/* zrds_net_addr.h - network address resources of a resource, node ids, a group's primary */
#ifndef ZRDS_NET_ADDR_H
#define ZRDS_NET_ADDR_H

#include "zrds.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Network address discovery. 0 success, -1 failure (logged); the
 * per-resource operations also return ZRDS_READ_AGAIN (-2) when a read
 * answered ZRHA_ERR_SEQID (the caller reopens the resource and starts it
 * over).
 * A list handed out belongs to the caller: zrds_free_net_resource_list.
 */
int zrds_get_ipaddrs_to_use(const zrds_ptable_t *table, zrds_net_resource_list_t **list);
int zrds_get_ipaddrs_from_rg(const char *rg_name, zrds_net_resource_list_t **list);
int zrds_get_ipaddrs_from_rlist(const zrha_str_array_t *names, zrds_net_resource_list_t **list);
/* Fills every field of *res but `name`: addresses, node id. */
int zrds_get_ipaddrs_from_r(zrha_resource_t handle, zrds_net_resource_t *res);
/*
 * A scalable resource's ports at the shared addresses of its
 * Network_resources_used: 0 when no other scalable resource that uses one
 * of them lists a port of the same number and protocol (or the resource is
 * not scalable), -1 when one does or the cluster cannot be read (logged).
 */
int zrds_check_shared_ports(const zrds_ptable_t *table);
/*
 * A scalable resource's shared addresses with direct return (the shared
 * address's extension Direct_return TRUE): each address is put on this
 * node's loopback interface, with the node's ARP settings made to keep it
 * silent there (net.ipv4.conf.all.arp_ignore 1, arp_announce 2), so that
 * the instances take the packets the address's node sends on to this node
 * and answer the clients straight. 0 (also when there is none, or the
 * resource is not scalable), -1 when one cannot be (logged).
 */
int zrds_accept_shared_addresses(const zrds_ptable_t *table);
/*
 * The other way: every address of the resource's shared addresses is taken
 * off this node's loopback interface where it is there, whatever their
 * Direct_return now (it may have been turned off since), but for a shared
 * address that another scalable resource uses and may serve through on
 * this node (its state here neither OFFLINE, STOPPING nor START_FAILED):
 * that one stays (logged). 0, or -1 when one cannot be taken off or its
 * other users cannot be read (logged; it stays; the others are taken off
 * all the same).
 */
int zrds_release_shared_addresses(const zrds_ptable_t *table);
/* *kind: ZRDS_NET_LOGICAL_HOSTNAME, _SHARED_ADDRESS or _NOT_NETWORK. */
int zrds_get_net_resource_type(zrha_resource_t handle, int *kind);
/* A dotted-decimal text or a resolvable host name into one IPv4 address. */
int zrds_dotted_decimal_to_hostip(const char *host, uint32_t *ip);
/* Always 0; accepts NULL. */
int zrds_free_net_resource_list(zrds_net_resource_list_t *list);
/* Writes the list to the debug log at `level`. */
void zrds_print_snrl(int level, const zrds_net_resource_list_t *list);

/*
 * Node identity. zrds_get_nodeid: 0 or -1, *nodeid -1 unless a lookup
 * delivered an id. zrds_nodename_to_nodeid: the id, or 1 on failure.
 * zrds_get_rg_primary_node: 0 (*nodeid the primary, -1 online nowhere) or -1.
 */
int zrds_get_nodeid(const char *nodename, int *nodeid);
int zrds_nodename_to_nodeid(const char *nodename);
int zrds_get_rg_primary_node(const char *rg_name, int *nodeid);

#ifdef __cplusplus
}
#endif

#endif /* ZRDS_NET_ADDR_H */
