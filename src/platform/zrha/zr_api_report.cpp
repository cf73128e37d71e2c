// What the fault monitors report for the metrics (zr_metrics.h).
#include <time.h>

#include <functional>
#include <string>

#include "zr_api.h"
#include "zr_metrics.h"
#include "zrha.h"

namespace {

// Turns a monitor's report into one write to the store on behalf of the local node. Both exported
// calls validate their own arguments, then pass report a callback that records the probe or
// restart.
int report(const char *rname, const char *rgname, const std::function<int(zr::Store &, const std::string &)> &fn)
{
    if (rname == nullptr)
        return ZRHA_ERR_INVAL;
    return zr::on_local_node([&](zr::Store &s, const std::string &node) {
        // The existence check and the note share one write transaction, so the resource cannot
        // disappear between them.
        return s.write([&] {
            if (int r = zr::check_resource(s, rname, rgname); r != 0)
                return r;
            return fn(s, node);
        });
    });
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
    // The null test must come first, since building a std::string from null is undefined.
    if (by == nullptr || (std::string(by) != "monitor" && std::string(by) != "pmfd"))
        return ZRHA_ERR_INVAL;
    return report(rname, rgname,
                  [&](zr::Store &s, const std::string &node) { return zr::note_restart(s, rname, node, by); });
}
