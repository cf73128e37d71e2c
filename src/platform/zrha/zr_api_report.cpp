// What the fault monitors report for the metrics (zr_metrics.h).
#include <time.h>

#include <functional>
#include <mutex>
#include <new>
#include <string>

#include "zr_api.h"
#include "zr_metrics.h"
#include "zrha.h"

namespace {

// The resource exists and, where a group is named, that group holds it.
int known_resource(zr::Store &s, const char *rname, const char *rgname)
{
    zr::Object obj;
    if (rgname != nullptr)
        if (int rc = s.object(zr::Kind::Group, rgname, obj); rc != 0)
            return rc;
    if (int rc = s.object(zr::Kind::Resource, rname, obj); rc != 0)
        return rc;
    return rgname != nullptr && obj.group != rgname ? ZRHA_ERR_RSRC : 0;
}

int report(const char *rname, const char *rgname, const std::function<int(zr::Store &, const std::string &)> &fn)
{
    if (rname == nullptr)
        return ZRHA_ERR_INVAL;
    try {
        std::string node;
        if (int rc = zr::local_node(node); rc != 0)
            return rc;
        std::lock_guard<std::mutex> lock(zr::api_mutex());
        zr::Store *s = nullptr;
        if (int rc = zr::api_store(s); rc != 0)
            return rc;
        return s->write([&] {
            if (int r = known_resource(*s, rname, rgname); r != 0)
                return r;
            return fn(*s, node);
        });
    } catch (const std::bad_alloc &) {
        return ZRHA_ERR_NOMEM;
    }
}

} // namespace

int zrha_resource_probe_report(const char *rname, const char *rgname, float failure, float seconds)
{
    if (failure < 0 || seconds < 0)
        return ZRHA_ERR_INVAL;
    return report(rname, rgname, [&](zr::Store &s, const std::string &node) {
        return zr::note_probe(s, rname, node, failure, seconds, time(nullptr));
    });
}

int zrha_resource_restart_report(const char *rname, const char *rgname, const char *by)
{
    if (by == nullptr || (std::string(by) != "monitor" && std::string(by) != "pmfd"))
        return ZRHA_ERR_INVAL;
    return report(rname, rgname,
                  [&](zr::Store &s, const std::string &node) { return zr::note_restart(s, rname, node, by); });
}
