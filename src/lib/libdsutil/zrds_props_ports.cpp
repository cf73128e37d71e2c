// zrds_props_ports.cpp - Port_list parsing, and the resource's network
// addresses flattened into host records.
#include "zrds_props.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zrds_props_internal.h"

// Turns Port_list elements into port entries, and separately flattens the addresses of a
// resource's network resources into one array. For a port list, zrds_process_r_sys_prop_port_list
// allocates the entries, has zrds_parse_port_list fill them one element at a time, and maps a
// failure code to a log message. Failures travel upwards as a code plus a heap copy of the
// offending text. After a failed parse the entry array still belongs to the caller, with the
// elements before the bad one filled in. The row with a null name ends the protocol table.
const zrds_name_code_t zrds_proto_names[] = {
    {"tcp", IPPROTO_TCP},
    {"udp", IPPROTO_UDP},
    {nullptr, -1},
};

namespace {

constexpr const char *PORT_LIST = "Port_list";
// zrds_host_ip_t.host holds this many characters and a NUL.
constexpr std::size_t HOST_MAX = sizeof(zrds_host_ip_t::host) - 1;
// Longest dotted-decimal text of an address record.
constexpr std::size_t DOTTED_MAX = 16;

// Walks the table up to its null name, ignoring case. The result -1 means not found, so no real
// row may use -1 as its code.
int string_to_code(const char *name, const zrds_name_code_t *table)
{
    for (; table->name != nullptr; table++)
        if (strcasecmp(name, table->name) == 0)
            return table->code;
    return -1;
}

// A decimal port: the whole text, no conversion error, at least 1. No
// upper bound beyond what the entry's int holds.
bool parse_port(const char *text, int *port)
{
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good port fail.
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // The test on end refuses an empty text and trailing characters: "80" passes, "80x" and "b/80"
    // do not.
    if (end == text || *end != '\0' || errno != 0 || v < 1 || v > INT_MAX)
        return false;
    *port = static_cast<int>(v);
    return true;
}

// Copies the text because callers pass pointers into the element's working copy, which is freed
// before the message is logged. The receiver frees the copy; it is nullptr when there is no text
// or strdup fails.
int fail(int code, const char *text, int *err_code, char **err_text)
{
    *err_code = code;
    *err_text = text != nullptr ? strdup(text) : nullptr;
    return -1;
}

// One element into `entry`; 0 or an error code with its text.
int parse_element(char *copy, const zrds_name_code_t *names, zrds_port_entry_t *entry, int *err_code,
                  char **err_text)
{
    // The element is cut from the right first: "host/80/tcp" splits at the last slash into
    // "host/80" and "tcp".
    char *slash = strrchr(copy, '/');
    if (slash == nullptr)
        return fail(ZRDS_PORT_ERR_NO_PROTO, copy, err_code, err_text);
    *slash = '\0';
    const char *proto_text = slash + 1;
    int proto = string_to_code(proto_text, names);
    if (proto == -1)
        return fail(ZRDS_PORT_ERR_BAD_PROTO, proto_text, err_code, err_text);

    const char *host = nullptr;
    const char *port_text = copy;
    // A slash still left separates a host from the port: "host/80" gives "host" and "80", while
    // "80" alone leaves host null. With more slashes, as in "a/b/80/tcp", the port text becomes
    // "b/80" and is refused below.
    char *first = strchr(copy, '/');
    if (first != nullptr) {
        *first = '\0';
        host = copy;
        port_text = first + 1;
    }
    zrds_syslog_debug(1, "IP = %s and port = %s", host != nullptr ? host : "NULL", port_text);

    zrds_host_ip_t *host_ip = nullptr;
    if (host != nullptr) {
        host_ip = static_cast<zrds_host_ip_t *>(calloc(1, sizeof *host_ip));
        if (host_ip == nullptr)
            return fail(ZRDS_PORT_ERR_NOMEM, nullptr, err_code, err_text);
        uint32_t ip = 0;
        // A host text longer than the record holds names no host.
        if (strlen(host) > HOST_MAX || zrds_dotted_decimal_to_hostip(host, &ip) != 0) {
            zrds_syslog(LOG_ERR, "Conversion of hostnames failed.");
            free(host_ip);
            // The host text points into the element's copy, not into the record just freed, so it
            // can still be reported.
            return fail(ZRDS_PORT_ERR_BAD_HOST, host, err_code, err_text);
        }
        memcpy(host_ip->host, host, strlen(host) + 1);
        // The converted address is stored byte for byte, with no change of byte order here.
        memcpy(host_ip->ip, &ip, sizeof host_ip->ip);
    }
    int port = 0;
    if (!parse_port(port_text, &port)) {
        free(host_ip);
        return fail(ZRDS_PORT_ERR_BAD_PORT, port_text, err_code, err_text);
    }
    // The entry is written only once every part has been accepted. A failed element therefore
    // keeps its zeroed entry with a null host_ip, and free_port_entries can walk the whole array.
    entry->port = port;
    entry->proto = proto;
    entry->has_host = host_ip != nullptr ? 1 : 0;
    entry->host_ip = host_ip;
    return 0;
}

} // namespace

// The entries array must have room for list->count zeroed records. Parsing stops at the first bad
// element, and host records made for earlier ones stay in the array for the caller to free. On
// success err_code is not written.
int zrds_parse_port_list(const zrha_str_array_t *list, int required, const zrds_name_code_t *names,
                         int *err_code, char **err_text, zrds_port_entry_t *entries)
{
    *err_text = nullptr;
    if (list == nullptr || list->count == 0) {
        // The required flag matters only for a missing or empty list: 1 makes it an error, any
        // other value accepts it with no entries.
        if (required == 1)
            return fail(ZRDS_PORT_ERR_EMPTY, nullptr, err_code, err_text);
        return 0;
    }
    for (uint32_t i = 0; i < list->count; i++) {
        const char *element = list->values[i];
        if (element == nullptr)
            return fail(ZRDS_PORT_ERR_NULL_ELEM, nullptr, err_code, err_text);
        // parse_element writes NULs over the slashes, so it works on a copy and the list keeps its
        // text.
        char *copy = strdup(element);
        if (copy == nullptr)
            return fail(ZRDS_PORT_ERR_NOMEM, nullptr, err_code, err_text);
        int rc = parse_element(copy, names, &entries[i], err_code, err_text);
        free(copy);
        if (rc != 0)
            return -1;
    }
    return 0;
}

// Returns 0 on success, 1 when the property value is at fault, and 2 when memory runs out or the
// code is unknown. The value_text argument is used only in messages.
int zrds_process_r_sys_prop_port_list(const zrha_str_array_t *list, const char *value_text, int scalable,
                                      zrds_port_entry_t **entries)
{
    // At least one record is allocated even for an empty list, so a null result can only mean that
    // memory ran out.
    std::size_t count = list != nullptr && list->count > 0 ? list->count : 1;
    *entries = static_cast<zrds_port_entry_t *>(calloc(count, sizeof(zrds_port_entry_t)));
    if (*entries == nullptr) {
        zrds_syslog(LOG_ERR, "Out of memory.");
        return 2;
    }
    int code = 0;
    char *text = nullptr;
    if (zrds_parse_port_list(list, scalable, zrds_proto_names, &code, &text, *entries) == 0)
        return 0;
    const char *value = value_text != nullptr ? value_text : "NULL";
    // The text is null for codes that carry none, and also when copying it failed, so the messages
    // need a substitute.
    const char *detail = text != nullptr ? text : "NULL";
    int result = 1;
    switch (code) {
    case ZRDS_PORT_ERR_NOMEM:
        zrds_syslog(LOG_ERR, "Out of memory.");
        result = 2;
        break;
    case ZRDS_PORT_ERR_EMPTY:
        zrds_syslog(LOG_ERR, "System property %s is empty.", PORT_LIST);
        break;
    case ZRDS_PORT_ERR_NULL_ELEM:
        zrds_syslog(LOG_ERR, "System property %s with value %s has an empty list element.", PORT_LIST, value);
        break;
    case ZRDS_PORT_ERR_NO_PROTO:
        zrds_syslog(LOG_ERR, "This list element in System property %s is missing a protocol: %s.", PORT_LIST,
                    detail);
        break;
    case ZRDS_PORT_ERR_BAD_PROTO:
        zrds_syslog(LOG_ERR, "This list element in System property %s has an invalid protocol: %s.", PORT_LIST,
                    detail);
        break;
    case ZRDS_PORT_ERR_BAD_PORT:
        zrds_syslog(LOG_ERR, "This list element in System property %s has an invalid port number: %s.",
                    PORT_LIST, detail);
        break;
    case ZRDS_PORT_ERR_BAD_HOST:
        zrds_syslog(LOG_ERR, "This list element in System property %s has an invalid IP address (hostname): %s.",
                    PORT_LIST, detail);
        break;
    default: {
        zrds_internal_error("Unknown error processing system property %s with value %s", PORT_LIST, value);
        result = 2;
        break;
    }
    }
    free(text);
    return result;
}

// Works in two passes, first adding up the addresses of all network resources and then copying
// them into one array of that size. The array written to ips is allocated here with calloc.
int zrds_get_all_ip_for_r(const zrds_ptable_t *table, zrds_host_ip_t **ips, int *count)
{
    zrds_net_resource_list_t *list = nullptr;
    int rc = zrds_get_ipaddrs_to_use(table, &list);
    if (rc != 0) {
        zrds_syslog(LOG_ERR, "No network resources found for resource.");
        return rc;
    }
    // A list without entries is logged but returns 0, and neither ips nor count is written, so a
    // caller should set both beforehand.
    if (list == nullptr || list->num_entries == 0) {
        zrds_syslog(LOG_ERR, "No network resources found for resource.");
        zrds_free_net_resource_list(list);
        return 0;
    }
    int total = 0;
    for (int i = 0; i < list->num_entries; i++)
        total += list->entries[i].num_ip;
    zrds_syslog_debug(1, "Found %d IPs for this service entry", total);
    *count = total;
    // One record is allocated for a total of 0, since calloc with a zero count may return null and
    // would look like a lack of memory.
    auto *out = static_cast<zrds_host_ip_t *>(calloc(total > 0 ? total : 1, sizeof(zrds_host_ip_t)));
    *ips = out;
    if (out == nullptr) {
        zrds_syslog(LOG_ERR, "Out of memory.");
        zrds_free_net_resource_list(list);
        return -1;
    }
    int k = 0;
    for (int i = 0; i < list->num_entries; i++) {
        const zrds_net_resource_t &r = list->entries[i];
        // The index k runs on across resources while j restarts: with 2 addresses in the first and
        // 1 in the second, k takes 0, 1 and 2.
        for (int j = 0; j < r.num_ip; j++, k++) {
            memcpy(out[k].ip, &r.ips[j], sizeof out[k].ip);
            struct in_addr a;
            a.s_addr = r.ips[j];
            // inet_ntoa returns a static buffer that its next call overwrites, so the text is
            // copied into the record within the same round.
            const char *text = inet_ntoa(a);
            if (text == nullptr || *text == '\0' || strlen(text) > DOTTED_MAX) {
                zrds_syslog(LOG_ERR, "INTERNAL ERROR: %s", "Network Resource IP address has ill-defined hostname");
                zrds_free_net_resource_list(list);
                return -1;
            }
            memcpy(out[k].host, text, strlen(text) + 1);
            zrds_syslog_debug(1, "Service IP #%d name = %s.", k, text);
        }
    }
    // The records hold copies of both address and text, so the source list can go.
    zrds_free_net_resource_list(list);
    return 0;
}
