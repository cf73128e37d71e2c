// The HA API's calls, and host name lookups, as a test sees them: each
// consults the fault plan (ZR_FAULTS), runs a hooked command when one is
// due, answers a planned error code or goes on to the real call (the next
// definition in the search order). Linked into test binaries and built as the preload library
// for the programs they run; production libzrha knows nothing of it.
#include <dlfcn.h>
#include <netdb.h>
#include <stdarg.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "fault_plan.h"
#include "zrha.h"

namespace {

// Consults the plan for one call: runs a due command; true when a fault
// rule answers the call with *code (0 too) instead of the store.
bool planned(const char *call, const char *key, int *code, const char *alt_key = nullptr)
{
    zrtest::PlanVerdict v = zrtest::plan_consult(call, key != nullptr ? key : "", alt_key != nullptr ? alt_key : "");
    if (!v.command.empty()) {
        int rc = system(v.command.c_str());
        (void)rc;
    }
    *code = v.code;
    return v.fault;
}

template <typename Fn>
Fn real(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool node_tag(const char *tag)
{
    size_t n = strlen(tag);
    return (n > 5 && strcmp(tag + n - 5, "_Node") == 0) || strcmp(tag, "NodeId_Nodename") == 0;
}

using GetFn = int (*)(zrha_handle *, const char *, ...);

// The get calls are variadic: their arguments are taken as libzrha takes
// them (by tag) and passed on in the same shape.
int forward_get(const char *call, zrha_handle *h, const char *tag, va_list ap)
{
    GetFn fn = real<GetFn>(call);
    if (tag == nullptr)
        return fn != nullptr ? fn(h, tag, nullptr) : ZRHA_ERR_INTERNAL;
    const char *arg = nullptr;
    if (strcmp(tag, "Extension") == 0 || node_tag(tag))
        arg = va_arg(ap, const char *);
    void *place = va_arg(ap, void *);
    int code = 0;
    if (planned(call, tag, &code, strcmp(tag, "Extension") == 0 ? arg : nullptr))
        return code;
    if (fn == nullptr)
        return ZRHA_ERR_INTERNAL;
    return arg != nullptr || strcmp(tag, "Extension") == 0 || node_tag(tag) ? fn(h, tag, arg, place)
                                                                            : fn(h, tag, place);
}

} // namespace

extern "C" {

int zrha_resource_open(const char *rname, const char *rgname, zrha_resource_t *handle)
{
    if (int code = 0; planned("zrha_resource_open", rname, &code)) {
        if (handle != nullptr)
            *handle = nullptr;
        return code;
    }
    auto fn = real<int (*)(const char *, const char *, zrha_resource_t *)>("zrha_resource_open");
    return fn != nullptr ? fn(rname, rgname, handle) : ZRHA_ERR_INTERNAL;
}

int zrha_resourcegroup_open(const char *rgname, zrha_resourcegroup_t *handle)
{
    if (int code = 0; planned("zrha_resourcegroup_open", rgname, &code)) {
        if (handle != nullptr)
            *handle = nullptr;
        return code;
    }
    auto fn = real<int (*)(const char *, zrha_resourcegroup_t *)>("zrha_resourcegroup_open");
    return fn != nullptr ? fn(rgname, handle) : ZRHA_ERR_INTERNAL;
}

int zrha_resourcetype_open(const char *rtname, zrha_resourcetype_t *handle)
{
    if (int code = 0; planned("zrha_resourcetype_open", rtname, &code)) {
        if (handle != nullptr)
            *handle = nullptr;
        return code;
    }
    auto fn = real<int (*)(const char *, zrha_resourcetype_t *)>("zrha_resourcetype_open");
    return fn != nullptr ? fn(rtname, handle) : ZRHA_ERR_INTERNAL;
}

int zrha_cluster_open(zrha_cluster_t *handle)
{
    if (int code = 0; planned("zrha_cluster_open", "", &code)) {
        if (handle != nullptr)
            *handle = nullptr;
        return code;
    }
    auto fn = real<int (*)(zrha_cluster_t *)>("zrha_cluster_open");
    return fn != nullptr ? fn(handle) : ZRHA_ERR_INTERNAL;
}

int zrha_resource_get(zrha_resource_t handle, const char *tag, ...)
{
    va_list ap;
    va_start(ap, tag);
    int rc = forward_get("zrha_resource_get", handle, tag, ap);
    va_end(ap);
    return rc;
}

int zrha_resourcegroup_get(zrha_resourcegroup_t handle, const char *tag, ...)
{
    va_list ap;
    va_start(ap, tag);
    int rc = forward_get("zrha_resourcegroup_get", handle, tag, ap);
    va_end(ap);
    return rc;
}

int zrha_resourcetype_get(zrha_resourcetype_t handle, const char *tag, ...)
{
    va_list ap;
    va_start(ap, tag);
    int rc = forward_get("zrha_resourcetype_get", handle, tag, ap);
    va_end(ap);
    return rc;
}

int zrha_cluster_get(zrha_cluster_t handle, const char *tag, ...)
{
    va_list ap;
    va_start(ap, tag);
    int rc = forward_get("zrha_cluster_get", handle, tag, ap);
    va_end(ap);
    return rc;
}

int zrha_cluster_getnodename(char **nodename)
{
    if (int code = 0; planned("zrha_cluster_getnodename", "", &code)) {
        if (nodename != nullptr)
            *nodename = nullptr;
        return code;
    }
    auto fn = real<int (*)(char **)>("zrha_cluster_getnodename");
    return fn != nullptr ? fn(nodename) : ZRHA_ERR_INTERNAL;
}

int zrha_resource_setstatus(const char *rname, const char *rgname, int status, const char *msg)
{
    if (int code = 0; planned("zrha_resource_setstatus", rname, &code))
        return code;
    auto fn = real<int (*)(const char *, const char *, int, const char *)>("zrha_resource_setstatus");
    return fn != nullptr ? fn(rname, rgname, status, msg) : ZRHA_ERR_INTERNAL;
}

int zrha_control(const char *tag, const char *rgname, const char *rname)
{
    // A planned code 0 answers success without reaching the store (an
    // accepted GIVEOVER or RESTART with no resource group manager running).
    if (int code = 0; planned("zrha_control", tag, &code))
        return code;
    auto fn = real<int (*)(const char *, const char *, const char *)>("zrha_control");
    return fn != nullptr ? fn(tag, rgname, rname) : ZRHA_ERR_INTERNAL;
}

// A host name's lookup: a hook makes it slow (a name server that does not
// answer), a fault rule answers its code (an EAI_ error) without looking.
int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res)
{
    if (int code = 0; node != nullptr && planned("getaddrinfo", node, &code))
        return code;
    using Fn = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    auto fn = real<Fn>("getaddrinfo");
    return fn != nullptr ? fn(node, service, hints, res) : EAI_SYSTEM;
}

} // extern "C"
