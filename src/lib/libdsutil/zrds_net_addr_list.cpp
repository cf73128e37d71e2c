// zrds_net_addr_list.cpp - host text to IPv4 address, and releasing and
// dumping a network resource list.
#include "zrds_net_addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>

// The text is tried as a dotted-decimal address first, and the resolver is asked only when that
// gives INADDR_NONE, so a numeric host costs no lookup. *ip is in network byte order on both
// paths. After a failed lookup it holds INADDR_NONE, so callers go by the return value.
int zrds_dotted_decimal_to_hostip(const char *host, uint32_t *ip)
{
    if (host == nullptr || ip == nullptr) {
        zrds_internal_error("Conversion of host names failed;NULL value passed for hostname or IP address");
        return -1;
    }
    in_addr_t addr = inet_addr(host);
    *ip = addr;
    if (addr != INADDR_NONE) // all ones: not a dotted-decimal text
        return 0;
    struct hostent *he = gethostbyname(host);
    // An answer with no address counts as a failure, just like no answer. Of several addresses
    // only the first is used.
    if (he == nullptr || he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr) {
        zrds_syslog(LOG_ERR, "Failed to retrieve the host information for %s: %s.", host, hstrerror(h_errno));
        return -1;
    }
    // The answer's own length, at most the 4 bytes of an IPv4 address.
    std::size_t len = he->h_length > 0 ? static_cast<std::size_t>(he->h_length) : 0;
    memcpy(ip, he->h_addr_list[0], len < sizeof *ip ? len : sizeof *ip);
    return 0;
}

// Frees from the inside out, because names and address arrays can be reached only through the
// entries. An entry whose name or ips is null needs no test, since free accepts null.
int zrds_free_net_resource_list(zrds_net_resource_list_t *list)
{
    if (list == nullptr)
        return 0;
    if (list->entries != nullptr) {
        for (int i = 0; i < list->num_entries; i++) {
            free(list->entries[i].name);
            free(list->entries[i].ips);
        }
        free(list->entries);
    }
    free(list);
    return 0;
}

void zrds_print_snrl(int level, const zrds_net_resource_list_t *list)
{
    if (list == nullptr) {
        zrds_syslog_debug(level, "NULL value passed to network resource print\n");
        return;
    }
    zrds_syslog_debug(level, "Net Resource List contains <%d> entries:\n", list->num_entries);
    if (list->entries == nullptr) {
        zrds_syslog_debug(level, "\tThe Net Resource List is NULL");
        if (list->num_entries != 0)
            zrds_syslog_debug(level, "ERROR: The number of Net Resources is <%d> but list is NULL!\n",
                              list->num_entries);
        return;
    }
    for (int i = 0; i < list->num_entries; i++) {
        const zrds_net_resource_t &r = list->entries[i];
        zrds_syslog_debug(level, "[%d]\tName <%s>\tNodeId <%d>\tNumIP <%d>:\n", i,
                          r.name != nullptr ? r.name : "NULL", r.nodeid, r.num_ip);
        if (r.ips == nullptr) {
            zrds_syslog_debug(level, "\t\t\tIP list is NULL\n");
            continue;
        }
        for (int j = 0; j < r.num_ip; j++) {
            struct in_addr a;
            a.s_addr = r.ips[j];
            const char *text = inet_ntoa(a);
            zrds_syslog_debug(level, "\t\t\t<%u>\t<%s>\n", ntohl(r.ips[j]), text != nullptr ? text : "NULL");
        }
    }
}
