/*
 * Turns a resource's counters on one node into store values and back, and adds single events to
 * them. Each note call reads the stored text, parses it, changes it and writes the whole text
 * again, so the caller's write transaction has to span both the read and the write, or a
 * concurrent note could be lost. A failed read is returned at once and nothing is written. The
 * number of bounds is part of the stored form, so parser and formatter take it from the same
 * bucket function.
 */
#include "zr_metrics.h"

#include <cstdlib>
#include <sstream>

namespace zr {

namespace {

constexpr char kMethods[] = "Metric_methods";
constexpr char kProbes[] = "Metric_probes";
constexpr char kRestarts[] = "Metric_restarts";

// Succeeds only when n counts follow in the stream, none of them negative; a value stored with
// fewer buckets fails as a whole and is not padded.
bool read_histogram(std::istringstream &in, Histogram &h, size_t n)
{
    h.buckets.assign(n, 0);
    for (size_t i = 0; i < n; ++i)
        if (!(in >> h.buckets[i]) || h.buckets[i] < 0)
            return false;
    return true;
}

// Pads with zeros up to n, so a histogram whose buckets are still empty also writes the n fields
// that read_histogram insists on.
void write_histogram(std::ostringstream &out, const Histogram &h, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        out << ' ' << (i < h.buckets.size() ? h.buckets[i] : 0);
}

// Nine significant digits: with the stream's default of six, a sum of 1234567.8 would be stored as
// 1.23457e+06 and later short durations would vanish from it.
std::string number(double v)
{
    std::ostringstream o;
    o.precision(9);
    o << v;
    return o.str();
}

int read_value(Store &s, const std::string &resource, const std::string &node, const char *prop, std::string &out)
{
    bool found = false;
    return s.value(Kind::Resource, resource, Scope::System, prop, node, out, found);
}

int write_value(Store &s, const std::string &resource, const std::string &node, const char *prop,
                const std::string &v)
{
    return s.set_value(Kind::Resource, resource, Scope::System, prop, node, v);
}

} // namespace

const std::vector<double> &method_buckets()
{
    static const std::vector<double> b = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};
    return b;
}

const std::vector<double> &probe_buckets()
{
    static const std::vector<double> b = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    return b;
}

// The duration goes to the first bound that is not below it: with the method bounds, 0.3 lands in
// the 0.5 bucket, index 3. A duration of 400 passes the last bound, 300, and raises only count and
// sum.
void Histogram::add(double seconds, const std::vector<double> &bounds)
{
    buckets.resize(bounds.size(), 0);
    ++count;
    sum += seconds;
    for (size_t i = 0; i < bounds.size(); ++i)
        if (seconds <= bounds[i]) {
            ++buckets[i];
            break;
        }
}

std::map<std::string, MethodStats> parse_methods(const std::string &value)
{
    std::map<std::string, MethodStats> out;
    std::istringstream entries(value);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        std::istringstream in(entry);
        std::string method;
        MethodStats m;
        // One malformed entry discards the whole map, including the good entries before it.
        if (!(in >> method >> m.seconds.count >> m.failed >> m.seconds.sum) ||
            !read_histogram(in, m.seconds, method_buckets().size()))
            return {};
        out[method] = m;
    }
    return out;
}

std::string format_methods(const std::map<std::string, MethodStats> &m)
{
    std::ostringstream out;
    bool first = true;
    for (const auto &[method, st] : m) {
        if (!first)
            out << ';';
        first = false;
        out << method << ' ' << st.seconds.count << ' ' << st.failed << ' ' << number(st.seconds.sum);
        write_histogram(out, st.seconds, method_buckets().size());
    }
    return out.str();
}

bool parse_probes(const std::string &value, ProbeStats &out)
{
    std::istringstream in(value);
    // Parsed into a local so that out is untouched on failure; note_probe ignores the result and
    // relies on this to go on from zeros.
    ProbeStats p;
    if (!(in >> p.seconds.count >> p.failed >> p.seconds.sum >> p.last_failure >> p.last_seconds >> p.last_at) ||
        !read_histogram(in, p.seconds, probe_buckets().size()))
        return false;
    out = p;
    return true;
}

std::string format_probes(const ProbeStats &p)
{
    std::ostringstream out;
    out << p.seconds.count << ' ' << p.failed << ' ' << number(p.seconds.sum) << ' ' << number(p.last_failure)
        << ' ' << number(p.last_seconds) << ' ' << p.last_at;
    write_histogram(out, p.seconds, probe_buckets().size());
    return out.str();
}

std::map<std::string, int64_t> parse_restarts(const std::string &value)
{
    std::map<std::string, int64_t> out;
    std::istringstream in(value);
    std::string entry;
    while (in >> entry) {
        // The name ends at the first colon and the entry at a blank, so a name can hold neither. A
        // count that is not a number reads as 0 and does not fail the parse.
        size_t colon = entry.find(':');
        if (colon == std::string::npos)
            return {};
        out[entry.substr(0, colon)] = atoll(entry.c_str() + colon + 1);
    }
    return out;
}

std::string format_restarts(const std::map<std::string, int64_t> &r)
{
    std::string out;
    for (const auto &[by, n] : r)
        out += (out.empty() ? "" : " ") + by + ":" + std::to_string(n);
    return out;
}

int note_method(Store &s, const std::string &resource, const std::string &node, const std::string &method,
                double seconds, bool ok)
{
    std::string v;
    if (int rc = read_value(s, resource, node, kMethods, v); rc != 0)
        return rc;
    std::map<std::string, MethodStats> m = parse_methods(v);
    // A method seen for the first time starts here with zero counts. Its name becomes a
    // blank-separated field, so it must hold no blank and no ';'.
    MethodStats &st = m[method];
    st.seconds.add(seconds, method_buckets());
    if (!ok)
        ++st.failed;
    return write_value(s, resource, node, kMethods, format_methods(m));
}

int note_probe(Store &s, const std::string &resource, const std::string &node, double failure, double seconds,
               int64_t at)
{
    std::string v;
    if (int rc = read_value(s, resource, node, kProbes, v); rc != 0)
        return rc;
    ProbeStats p;
    parse_probes(v, p);
    p.seconds.add(seconds, probe_buckets());
    if (failure > 0)
        ++p.failed;
    p.last_failure = failure;
    p.last_seconds = seconds;
    p.last_at = at;
    return write_value(s, resource, node, kProbes, format_probes(p));
}

int note_restart(Store &s, const std::string &resource, const std::string &node, const std::string &by)
{
    std::string v;
    if (int rc = read_value(s, resource, node, kRestarts, v); rc != 0)
        return rc;
    std::map<std::string, int64_t> r = parse_restarts(v);
    ++r[by];
    return write_value(s, resource, node, kRestarts, format_restarts(r));
}

} // namespace zr
