/*
 * Turns what the cluster store holds about nodes, groups and resources into the Prometheus text
 * format. metrics_text runs collect inside one store read; collect walks the nodes, then each
 * group over its Nodelist, and resource_metrics adds the samples of one resource on one node. The
 * format wants the lines of one metric together while the walk goes node by node, so samples
 * gather in a Family each and are joined at the end. The first store error ends the walk, and then
 * no text is handed out.
 */
#include "zrgmd_metrics.h"

#include <cstdio>
#include <map>
#include <sstream>
#include <vector>

#include "zr_metrics.h"
#include "zr_props.h"
#include "zr_rgm.h"
#include "zrha.h"

namespace rgm {

namespace {

// A label value with \, " and newline escaped.
std::string escape(const std::string &v)
{
    std::string out;
    for (char c : v) {
        if (c == '\\' || c == '"')
            out += '\\';
        // A raw newline would end the sample line in the middle of the label, so it is written as
        // a backslash and an n.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string num(double v)
{
    char buf[64];
    // %g drops trailing zeros, so a bucket bound of 0.5 becomes the label text 0.5 and a state's 1
    // stays 1.
    snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

using Labels = std::vector<std::pair<std::string, std::string>>;

std::string labels(const Labels &l)
{
    // Two pairs give {group="g",node="n"}; the values are escaped here, so callers pass them raw.
    std::string out = "{";
    for (size_t i = 0; i < l.size(); ++i)
        out += (i ? "," : "") + l[i].first + "=\"" + escape(l[i].second) + "\"";
    return out + "}";
}

// One metric family: its header once, then its samples.
class Family {
public:
    Family(const char *name, const char *type, const char *help) : name_(name)
    {
        text_ = std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // The suffix goes between name and labels; histogram uses it for its _bucket, _sum and _count
    // lines.
    void sample(const Labels &l, double v, const char *suffix = "") { add(name_ + suffix + labels(l) + " " + num(v)); }
    void histogram(const Labels &l, const zr::Histogram &h, const std::vector<double> &bounds)
    {
        // The store's buckets each hold their own count, while the format wants running totals:
        // counts 2, 3, 1 are written as 2, 5, 6. A bucket missing from h counts as 0, so a short
        // list still gives a line for each bound.
        int64_t cum = 0;
        for (size_t i = 0; i < bounds.size(); ++i) {
            cum += i < h.buckets.size() ? h.buckets[i] : 0;
            Labels b = l;
            b.emplace_back("le", num(bounds[i]));
            sample(b, static_cast<double>(cum), "_bucket");
        }
        Labels inf = l;
        inf.emplace_back("le", "+Inf");
        // Taken from the total and not from cum, so runs longer than the last bound are in it and
        // it equals _count.
        sample(inf, static_cast<double>(h.count), "_bucket");
        sample(l, h.sum, "_sum");
        sample(l, static_cast<double>(h.count), "_count");
    }
    void append_to(std::string &out) const
    {
        // A family without samples leaves out its header as well.
        if (samples_ > 0)
            out += text_;
    }

private:
    void add(const std::string &line)
    {
        text_ += line + "\n";
        ++samples_;
    }
    std::string name_, text_;
    int samples_ = 0;
};

struct Families {
    Family node_up{"zr_node_up", "gauge", "Whether the node's resource group manager is up (1) or not (0)."};
    Family presence{"zr_node_presence_age_seconds", "gauge",
                    "Seconds since the node's resource group manager last renewed its presence."};
    Family group_state{"zr_group_state", "gauge", "The resource group's state on the node (1 for the current one)."};
    Family res_state{"zr_resource_state", "gauge", "The resource's state on the node (1 for the current one)."};
    Family res_status{"zr_resource_status", "gauge", "The resource's status on the node (1 for the current one)."};
    Family restarts{"zr_resource_restarts_total", "counter", "Restarts of the resource on the node, by who restarted it."};
    Family methods{"zr_method_duration_seconds", "histogram", "Durations of the methods the resource group manager ran."};
    Family method_failures{"zr_method_failures_total", "counter", "Methods that failed or timed out."};
    Family probes{"zr_probe_duration_seconds", "histogram", "Durations of the fault monitor's probe sweeps."};
    Family probe_failures{"zr_probe_failures_total", "counter", "Probe sweeps that found a failure."};
    Family probe_failure{"zr_probe_failure", "gauge", "The last probe sweep's sum of failure weights (0 is healthy)."};
    Family probe_at{"zr_probe_last_timestamp_seconds", "gauge", "When the last probe sweep ended."};

    std::string text() const
    {
        std::string out;
        // This list decides what is printed and in which order: a new member must be added here
        // too, or its samples are gathered and never shown.
        for (const Family *f : {&node_up, &presence, &group_state, &res_state, &res_status, &restarts, &methods,
                                &method_failures, &probes, &probe_failures, &probe_failure, &probe_at})
            f->append_to(out);
        return out;
    }
};

// A state set: one sample per name, 1 for the current code.
void states(Family &f, const Labels &l, const char *key, const std::vector<std::string> &names, int code)
{
    // A code is the index of its name, so the order of names must match the codes. Code 2 of five
    // names gives 0, 0, 1, 0, 0; a code outside the list gives 0 for all of them.
    for (size_t i = 0; i < names.size(); ++i) {
        Labels s = l;
        s.emplace_back(key, names[i]);
        f.sample(s, static_cast<int>(i) == code ? 1 : 0);
    }
}

int value(zr::Store &s, const std::string &r, const char *prop, const std::string &node, std::string &out)
{
    bool found = false;
    // Callers reuse one string for several properties. Emptying it keeps an earlier value from
    // showing through, and found is dropped because they take an empty text as not set.
    out.clear();
    return s.value(zr::Kind::Resource, r, zr::Scope::System, prop, node, out, found);
}

int resource_metrics(zr::Store &s, Families &f, const std::string &group, const std::string &r,
                     const std::string &node)
{
    Labels l = {{"resource", r}, {"group", group}, {"node", node}};
    int st = 0;
    if (int rc = zr::rgm_state(s, zr::Kind::Resource, r, node, st); rc != 0)
        return rc;
    states(f.res_state, l, "state", zr::r_state_names(), st);
    std::string v;
    if (int rc = value(s, r, "Status", node, v); rc != 0)
        return rc;
    // A resource with no status recorded on the node is shown as OFFLINE.
    int status = v.empty() ? ZRHA_RSTATUS_OFFLINE : atoi(v.c_str());
    // The codes' own names (OK is also called ONLINE).
    static const std::vector<std::string> names = {"OK", "OFFLINE", "FAULTED", "DEGRADED", "UNKNOWN"};
    states(f.res_status, l, "status", names, status);

    if (int rc = value(s, r, "Metric_restarts", node, v); rc != 0)
        return rc;
    std::map<std::string, int64_t> restarts = zr::parse_restarts(v);
    // All three names get a sample each time; the map's [] gives 0 for one that has no restarts
    // yet, so the counter starts at 0 and does not appear later out of nowhere.
    for (const char *by : {"monitor", "pmfd", "rgm"}) {
        Labels b = l;
        b.emplace_back("by", by);
        f.restarts.sample(b, static_cast<double>(restarts[by]));
    }

    if (int rc = value(s, r, "Metric_methods", node, v); rc != 0)
        return rc;
    // A method shows up once the store has a record of it; its failure counter is written beside
    // the histogram even when it is 0.
    for (const auto &[method, m] : zr::parse_methods(v)) {
        Labels ml = l;
        ml.emplace_back("method", method);
        f.methods.histogram(ml, m.seconds, zr::method_buckets());
        f.method_failures.sample(ml, static_cast<double>(m.failed));
    }
    if (int rc = value(s, r, "Metric_probes", node, v); rc != 0)
        return rc;
    zr::ProbeStats p;
    // Where no probe record can be parsed, the four probe metrics are left out for this resource
    // and node, so that no zeros pass for a healthy probe.
    if (zr::parse_probes(v, p)) {
        f.probes.histogram(l, p.seconds, zr::probe_buckets());
        f.probe_failures.sample(l, static_cast<double>(p.failed));
        f.probe_failure.sample(l, p.last_failure);
        f.probe_at.sample(l, static_cast<double>(p.last_at));
    }
    return 0;
}

int collect(zr::Store &s, int64_t now_ms, Families &f)
{
    std::vector<zr::Node> nodes;
    if (int rc = s.nodes(nodes); rc != 0)
        return rc;
    for (const auto &n : nodes) {
        bool up = false;
        if (int rc = zr::rgm_up(s, n.name, now_ms, up); rc != 0)
            return rc;
        f.node_up.sample({{"node", n.name}}, up ? 1 : 0);
        // The time of the last renewal, where the store keeps one.
        std::string beat;
        bool found = false;
        if (int rc = s.value(zr::Kind::Cluster, "", zr::Scope::System, "Rgm_beat", n.name, beat, found); rc != 0)
            return rc;
        // Both times are in milliseconds: now 10500 and a beat of 8000 give an age of 2.5 seconds.
        // A node without a beat still has its zr_node_up sample but no age.
        if (found && !beat.empty())
            f.presence.sample({{"node", n.name}}, static_cast<double>(now_ms - atoll(beat.c_str())) / 1000.0);
    }
    std::vector<std::string> groups;
    if (int rc = s.objects(zr::Kind::Group, groups); rc != 0)
        return rc;
    for (const auto &g : groups) {
        std::vector<std::string> nodelist, resources;
        if (int rc = zr::rgm_nodelist(s, g, nodelist); rc != 0)
            return rc;
        if (int rc = s.group_resources(g, resources); rc != 0)
            return rc;
        // Each resource is reported for each node of the Nodelist, also where the group is
        // offline, so a series does not vanish when the group moves.
        for (const auto &node : nodelist) {
            int st = 0;
            if (int rc = zr::rgm_state(s, zr::Kind::Group, g, node, st); rc != 0)
                return rc;
            states(f.group_state, {{"group", g}, {"node", node}}, "state", zr::rg_state_names(), st);
            for (const auto &r : resources)
                if (int rc = resource_metrics(s, f, g, r, node); rc != 0)
                    return rc;
        }
    }
    return 0;
}

} // namespace

int metrics_text(zr::Store &s, int64_t now_ms, std::string &out)
{
    Families f;
    // out is set only after the whole walk succeeded, so on an error the caller's text is
    // unchanged and the store's code is returned.
    if (int rc = s.read([&] { return collect(s, now_ms, f); }); rc != 0)
        return rc;
    out = f.text();
    return 0;
}

} // namespace rgm
