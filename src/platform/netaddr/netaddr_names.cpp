// The resource's host names, from the command line or the cluster, and
// their IPv4 addresses.
#include "netaddr.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <sstream>

#include "zrha.h"

namespace netaddr {

namespace {

// Empty items are dropped, so "a,,b," gives a and b, and "" gives an empty list. Spaces are kept
// as part of the name.
std::vector<std::string> comma_list(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            out.push_back(item);
    return out;
}

// Reads a string array extension property through the HA API; retries
// while the configuration changes under the handle (bounded: a change per
// try is not expected).
bool from_cluster(const Invocation &inv, const std::string &prop, std::vector<std::string> &out, std::string &why)
{
    // Each try opens a handle of its own, and every path after a successful open closes it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        zrha_resource_t h = nullptr;
        int rc = zrha_resource_open(inv.resource.c_str(), inv.group.c_str(), &h);
        if (rc != 0) {
            why = std::string("cannot open the resource: ") + zrha_strerror(rc);
            return false;
        }
        zrha_extprop_value_t *val = nullptr;
        rc = zrha_resource_get(h, "Extension", prop.c_str(), &val);
        // The configuration changed since the open, so this handle is given up and the next try
        // starts from a new one.
        if (rc == ZRHA_ERR_SEQID) {
            zrha_resource_close(h);
            continue;
        }
        // The type is tested before val_strarray is read. A list with a null array is still a
        // success and leaves out empty.
        bool ok = rc == 0 && val != nullptr && val->prop_type == ZRHA_PTYPE_STRINGARRAY;
        if (ok && val->val.val_strarray != nullptr)
            for (uint32_t i = 0; i < val->val.val_strarray->count; ++i)
                out.emplace_back(val->val.val_strarray->values[i]);
        if (rc != 0)
            why = std::string("cannot read ") + prop + ": " + zrha_strerror(rc);
        else if (!ok)
            why = prop + " is not a list";
        // Closed only after the strings were copied into out and the error text was built.
        zrha_resource_close(h);
        return ok;
    }
    why = "cannot read " + prop + ": the configuration keeps changing";
    return false;
}

} // namespace

bool ext_list(const Invocation &inv, const std::string &prop, std::vector<std::string> &out, std::string &why)
{
    out.clear();
    // Searched from the end, so the last of several wins: -x P=a -x P=b gives b. An empty
    // proposal, -x P=, is also final: it returns an empty list and does not fall back to the
    // cluster.
    for (auto it = inv.ext.rbegin(); it != inv.ext.rend(); ++it)
        if (it->first == prop) {
            out = comma_list(it->second);
            return true;
        }
    return from_cluster(inv, prop, out, why);
}

bool hostnames(const Invocation &inv, std::vector<std::string> &out, std::string &why)
{
    return ext_list(inv, "HostnameList", out, why);
}

bool resolve(const std::string &name, in_addr &out, std::string &why)
{
    // A dotted address is taken directly and needs no lookup; anything else goes to the resolver.
    if (inet_pton(AF_INET, name.c_str(), &out) != 1) {
        struct addrinfo hints {};
        // Restricting the answer to AF_INET is what makes the sockaddr_in cast below valid.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *res = nullptr;
        int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
        if (rc != 0 || res == nullptr) {
            why = "host name " + name + " does not resolve to an IPv4 address: " + gai_strerror(rc);
            return false;
        }
        // Only the first address of a name with several is used, and it is copied before the list
        // is freed.
        out = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    uint32_t a = ntohl(out.s_addr);
    bool unicast = a != 0 && a != 0xffffffffu && (a >> 28) != 0xe && (a >> 28) != 0xf;
    if (!unicast) {
        why = "host name " + name + " (" + text(out) + ") is not a unicast address";
        return false;
    }
    return true;
}

bool is_loopback(in_addr addr) { return (ntohl(addr.s_addr) >> 24) == 127; }

// Order and duplicates are kept, so out matches names one to one on success; on failure it holds
// only the addresses before the bad name.
bool resolve_all(const std::vector<std::string> &names, std::vector<in_addr> &out, std::string &why)
{
    out.clear();
    for (const auto &n : names) {
        in_addr a {};
        if (!resolve(n, a, why))
            return false;
        out.push_back(a);
    }
    return true;
}

std::string text(in_addr addr)
{
    // INET_ADDRSTRLEN has room for the longest dotted form and its terminator.
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, buf, sizeof buf);
    return buf;
}

} // namespace netaddr
