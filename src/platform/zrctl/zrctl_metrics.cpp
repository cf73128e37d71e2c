// zrctl metrics: the cluster's metrics in the Prometheus text format, from
// this node's zrgmd when it serves them, else made from the cluster store
// (the same text), for node_exporter's textfile collector.
#include <cstdio>
#include <memory>

#include "zr_clock.h"
#include "zr_store_config.h"
#include "zrctl.h"
#include "zrgmd_metrics.h"
#include "zrgmd_metrics_server.h"
#include "zrha.h"

namespace zrctl {

const char *metrics_help()
{
    return "usage: zrctl metrics [--from-store]\n"
           "Prints the metrics of the cluster's nodes, groups and resources in the\n"
           "Prometheus text format: from this node's zrgmd when its settings\n"
           "(ROOT/etc/cluster/zr/zrgmd.conf, \"metrics = ADDRESS\") name an endpoint\n"
           "and it answers there, else (or with --from-store) made from the cluster\n"
           "store, which holds the same. For node_exporter's textfile collector:\n"
           "  zrctl metrics > DIR/zrcluster.prom.$$ && mv DIR/zrcluster.prom.$$ DIR/zrcluster.prom\n"
           "Exit status: 0 printed; 1 the store cannot be read; 2 usage.\n";
}

// The endpoint comes first and the store second. A setting that cannot be read, an empty address
// and a fetch that fails all lead to the store without a message, so a stopped zrgmd does not make
// the command fail; only trouble with the store gives exit status 1.
int metrics_cmd(const Args &args)
{
    bool from_store = false;
    for (const auto &a : args) {
        if (a != "--from-store")
            return complain(kExitUsage, "usage: zrctl metrics [--from-store]");
        from_store = true;
    }
    std::string addr, why, text;
    // The order of the conditions matters: read_metrics_setting fills addr, and metrics_fetch runs
    // only when that worked and addr is not empty. With --from-store neither is called.
    if (!from_store && rgm::read_metrics_setting(rgm::zrgmd_settings_path(), addr, why) && !addr.empty() &&
        rgm::metrics_fetch(addr, text, why)) {
        fputs(text.c_str(), stdout);
        return kExitOk;
    }
    std::unique_ptr<zr::Store> s;
    // A failed try at the endpoint may have left its reason here, which would otherwise be shown
    // as the reason the store did not open.
    why.clear();
    if (int rc = zr::open_store(false, s, why); rc != 0)
        return complain(kExitRefused, "cannot open the cluster store: " + (why.empty() ? zrha_strerror(rc) : why));
    if (int rc = rgm::metrics_text(*s, zr::wall_ms(), text); rc != 0)
        return complain(kExitRefused, std::string("cannot read the cluster store: ") + zrha_strerror(rc));
    fputs(text.c_str(), stdout);
    return kExitOk;
}

} // namespace zrctl
