// zrctl store export FILE | zrctl store import FILE: a whole cluster into a
// file and back, so that it can move between backends (SQLite and etcd).
//
// The file is one JSON document ("format": "zrcluster-store/1"): the
// cluster's name, its nodes, the types (definitions and their own values),
// the groups and the resources (in the order they were made) with every
// stored value, per-node states and status included. Control requests and
// the nodes' presence are not kept: they belong to the daemons that run.
// Export writes a temporary file next to FILE and renames it in place.
// Import needs a backend that holds no cluster yet; it is all there or not
// at all.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "zr_paths.h"
#include "zr_store_config.h"
#include "zr_store_sqlite.h"
#include "zrctl.h"
#include "zrctl_store.h"
#include "zrha.h"

namespace zrctl {

namespace {

using json = nlohmann::json;

// Import compares this string exactly, so changing it makes files exported earlier unreadable.
constexpr const char *kFormat = "zrcluster-store/1";

// The scope goes out as its enum number, so renumbering zr::Scope would change the meaning of
// existing files. set_values reads these rows back and accepts 0 and 1.
json values_json(const std::vector<zr::StoredValue> &vals)
{
    // Starting from an explicit array makes an empty list come out as [] instead of null.
    json out = json::array();
    for (const auto &v : vals)
        out.push_back({{"scope", static_cast<int>(v.scope)}, {"prop", v.prop}, {"node", v.node}, {"value", v.value}});
    return out;
}

// The type of a property travels as the text of ptype_text, which defs_of hands to parse_ptype.
// The two have to stay inverse to each other for a definition to survive the trip.
json defs_json(const std::vector<zr::PropDef> &defs)
{
    json out = json::array();
    for (const auto &d : defs)
        out.push_back({{"name", d.name}, {"ptype", zr::ptype_text(d)}, {"has_default", d.has_default},
                       {"default", d.dflt}});
    return out;
}

// Fails by exception: at() throws on a missing key and get() on a wrong JSON type. import_into
// turns these into an error code, so a call from elsewhere needs a handler of its own.
std::vector<zr::PropDef> defs_of(const json &j)
{
    std::vector<zr::PropDef> out;
    for (const auto &e : j) {
        zr::PropDef d;
        d.name = e.at("name").get<std::string>();
        if (!zr::parse_ptype(e.at("ptype").get<std::string>(), d))
            throw std::runtime_error("property " + d.name + " has no known type");
        d.has_default = e.at("has_default").get<bool>();
        d.dflt = e.at("default").get<std::string>();
        out.push_back(d);
    }
    return out;
}

// Must run inside a read transaction, so that the parts of the document agree with each other. It
// returns the first store error and may then leave doc half filled.
int read_cluster(zr::Store &s, json &doc)
{
    std::string name;
    std::vector<zr::Node> nodes;
    if (int rc = s.cluster_name(name); rc != 0)
        return rc;
    if (int rc = s.nodes(nodes); rc != 0)
        return rc;
    doc = {{"format", kFormat}, {"cluster", name}};
    doc["nodes"] = json::array();
    for (const auto &n : nodes)
        doc["nodes"].push_back({{"name", n.name}, {"id", n.id}});
    std::vector<zr::StoredValue> vals;
    if (int rc = s.values(zr::Kind::Cluster, "", vals); rc != 0)
        return rc;
    // A heartbeat carried into another store would speak for a daemon that does not run there.
    std::erase_if(vals, [](const zr::StoredValue &v) { return v.prop == "Rgm_beat"; }); // presence
    doc["values"] = values_json(vals);
    std::vector<std::string> names;
    if (int rc = s.objects(zr::Kind::Type, names); rc != 0)
        return rc;
    doc["types"] = json::array();
    for (const auto &t : names) {
        zr::TypeDef def;
        if (int rc = s.type_def(t, def); rc != 0)
            return rc;
        json rt = json::object();
        // rt, rt_set and rt_values run in parallel, one entry per definition. Exporting only the
        // values that were set keeps "left at its default" apart from "set to the same text as the
        // default".
        for (size_t i = 0; i < def.rt.size(); ++i)
            if (def.rt_set[i])
                rt[def.rt[i].name] = def.rt_values[i];
        doc["types"].push_back({{"name", t},
                                {"rt", defs_json(def.rt)},
                                {"rt_values", rt},
                                {"resource", defs_json(def.resource)},
                                {"extension", defs_json(def.extension)}});
    }
    for (zr::Kind kind : {zr::Kind::Group, zr::Kind::Resource}) {
        if (int rc = s.objects(kind, names); rc != 0)
            return rc;
        json list = json::array();
        for (const auto &n : names) {
            zr::Object obj;
            if (int rc = s.object(kind, n, obj); rc != 0)
                return rc;
            if (int rc = s.values(kind, n, vals); rc != 0)
                return rc;
            json o = {{"name", n}, {"values", values_json(vals)}};
            // Group and type are links by name, not stored values, so they are written separately;
            // write_cluster needs both to create the resource.
            if (kind == zr::Kind::Resource) {
                o["group"] = obj.group;
                o["type"] = obj.type;
            }
            list.push_back(o);
        }
        doc[kind == zr::Kind::Group ? "groups" : "resources"] = list;
    }
    return 0;
}

// Writes the stored forms as they stand, without check_setting, so state and read-only values can
// be restored. A malformed entry throws, while a store failure comes back as a code.
int set_values(zr::Store &s, zr::Kind kind, const std::string &name, const json &vals)
{
    for (const auto &v : vals) {
        int scope = v.at("scope").get<int>();
        // Checked before the cast below, which would accept a number that is no scope.
        if (scope != 0 && scope != 1)
            throw std::runtime_error("a value of " + name + " has scope " + std::to_string(scope));
        if (int rc = s.set_value(kind, name, static_cast<zr::Scope>(scope), v.at("prop").get<std::string>(),
                                 v.at("node").get<std::string>(), v.at("value").get<std::string>());
            rc != 0)
            return rc;
    }
    return 0;
}

// Writes what doc holds into an empty store (in its transaction).
int write_cluster(zr::Store &s, const json &doc, std::string &why)
{
    // Comes before the first write, so a file of another format is refused before the store is
    // touched. The rest follows dependency order: nodes, types, groups, then the resources that
    // refer to types and groups.
    if (doc.at("format").get<std::string>() != kFormat)
        throw std::runtime_error("its format is not " + std::string(kFormat));
    if (int rc = s.set_cluster_name(doc.at("cluster").get<std::string>()); rc != 0)
        return rc;
    // Nodes keep the ids they had in the exported cluster instead of being numbered afresh.
    for (const auto &n : doc.at("nodes"))
        if (int rc = s.add_node(n.at("name").get<std::string>(), n.at("id").get<int>()); rc != 0) {
            why = s.last_error();
            return rc;
        }
    if (int rc = set_values(s, zr::Kind::Cluster, "", doc.at("values")); rc != 0)
        return rc;
    for (const auto &t : doc.at("types")) {
        zr::TypeDef def;
        def.name = t.at("name").get<std::string>();
        def.rt = defs_of(t.at("rt"));
        def.resource = defs_of(t.at("resource"));
        def.extension = defs_of(t.at("extension"));
        const json &rt = t.at("rt_values");
        // Rebuilds the parallel vectors with one entry per definition. With definitions A and B
        // and rt_values {"B": "x"}, rt_set becomes {false, true} and rt_values {"", "x"}. A value
        // without a definition is ignored.
        for (const auto &d : def.rt) {
            auto it = rt.find(d.name);
            def.rt_set.push_back(it != rt.end());
            def.rt_values.push_back(it != rt.end() ? it->get<std::string>() : "");
        }
        if (int rc = s.add_type(def); rc != 0) {
            why = s.last_error();
            return rc;
        }
    }
    // Groups go first because creating a resource looks for its group.
    for (zr::Kind kind : {zr::Kind::Group, zr::Kind::Resource}) {
        for (const auto &o : doc.at(kind == zr::Kind::Group ? "groups" : "resources")) {
            zr::Object obj;
            obj.kind = kind;
            obj.name = o.at("name").get<std::string>();
            if (kind == zr::Kind::Resource) {
                obj.group = o.at("group").get<std::string>();
                obj.type = o.at("type").get<std::string>();
                zr::Object seen;
                // Looked up before the resource is created, so that the refusal can name both the
                // resource and its type.
                if (int rc = s.object(zr::Kind::Type, obj.type, seen); rc != 0) {
                    why = "resource " + obj.name + " is of type " + obj.type + ", which the file does not hold";
                    return rc;
                }
            }
            if (int rc = s.create_object(obj); rc != 0) {
                why = rc == ZRHA_ERR_RG ? "resource " + obj.name + " is in group " + obj.group +
                                              ", which the file does not hold"
                                        : s.last_error();
                return rc;
            }
            // Follows create_object, since the values are attached to an object that has to exist.
            if (int rc = set_values(s, kind, obj.name, o.at("values")); rc != 0)
                return rc;
        }
    }
    return 0;
}

int export_cmd(const std::string &file)
{
    std::unique_ptr<zr::Store> s;
    if (int rc = open_store(s); rc != 0)
        return rc;
    json doc;
    // The whole document is built in memory before any file is opened, so a failed read leaves
    // nothing on disk.
    if (int rc = s->read([&] { return read_cluster(*s, doc); }); rc != 0)
        return complain(kExitRefused, "cannot read the cluster: " + s->last_error());
    // Beside the target, because rename cannot cross file systems. The process id keeps two
    // exports running at once from writing the same temporary file.
    std::string tmp = file + ".tmp." + std::to_string(getpid());
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << doc.dump(1) << "\n";
        // Pushes out the buffered text so that a full disk shows in the stream's state before the
        // test below. The enclosing block then closes the file before it is renamed.
        out.flush();
        if (!out) {
            unlink(tmp.c_str());
            return complain(kExitRefused, "cannot write " + file + ": " + strerror(errno));
        }
    }
    // rename replaces an existing file in one step: a reader sees the old export or the complete
    // new one.
    if (rename(tmp.c_str(), file.c_str()) != 0) {
        // Saved first because unlink may overwrite errno.
        int err = errno;
        unlink(tmp.c_str());
        return complain(kExitRefused, "cannot write " + file + ": " + strerror(err));
    }
    printf("cluster %s exported to %s\n", doc["cluster"].get<std::string>().c_str(), file.c_str());
    return kExitOk;
}

// Runs the import's transaction; why says what went wrong.
int import_into(zr::Store &s, const json &doc, const std::string &file, std::string &why)
{
    // The exception is caught inside the callback, so write_new sees an ordinary error code and
    // never has an exception pass through it.
    return s.write_new([&] {
        try {
            return write_cluster(s, doc, why);
        } catch (const std::exception &e) {
            why = file + " is not a store export: " + e.what();
            return ZRHA_ERR_INVAL;
        }
    });
}

int import_cmd(const std::string &file)
{
    std::ifstream in(file);
    if (!in)
        return complain(kExitRefused, "cannot read " + file + ": " + strerror(errno));
    // With exceptions off, a syntax error gives a discarded value, which is not an object. The
    // test below therefore catches both broken JSON and valid JSON of another shape, such as a
    // list.
    json doc = json::parse(in, nullptr, false);
    if (!doc.is_object())
        return complain(kExitRefused, file + " is not a store export: not a JSON document");
    zr::StoreConfig cfg;
    std::string why;
    if (!zr::load_store_config(cfg, why))
        return complain(kExitRefused, why);
    // Here the import goes straight into the configured store, and the transaction of write_new is
    // what keeps a failed import from leaving a part behind.
    if (cfg.backend == "etcd") {
        std::unique_ptr<zr::Store> s;
        if (zr::open_store(cfg, true, s, why) != 0)
            return complain(kExitRefused, why);
        if (int rc = import_into(*s, doc, file, why); rc != 0)
            return complain(kExitRefused, why.empty() ? s->last_error() : why);
    } else {
        // A new file beside the store's place, linked in only when whole, and
        // never over a store that appeared meanwhile.
        std::string path = zr::store_path(), tmp = path + ".import." + std::to_string(getpid());
        // An early answer that spares the work. It does not settle the matter, as a store may
        // still appear before the link below.
        if (access(path.c_str(), F_OK) == 0)
            return complain(kExitRefused, "a cluster store exists already at " + path);
        std::unique_ptr<zr::Store> s;
        int rc = zr::SqliteStore::open(tmp, true, s, &why);
        if (rc == 0)
            rc = import_into(*s, doc, file, why);
        if (rc == 0 && why.empty())
            why = s->last_error();
        // Closes the database before it is linked. SQLite moves the contents of the -wal file into
        // the main file when the last connection closes, and only the main file gets the final
        // name.
        s.reset();
        // link fails when the path exists, where rename would replace it; this is what protects a
        // store made since the check above.
        bool linked = rc == 0 && link(tmp.c_str(), path.c_str()) == 0;
        // Kept for the message below, because the unlink calls may change errno.
        int err = errno;
        // Runs after success and failure alike. Once linked, the data stays reachable under its
        // final name, so removing the temporary one loses nothing.
        for (const char *suffix : {"", "-wal", "-shm"})
            unlink((tmp + suffix).c_str());
        if (rc != 0)
            return complain(kExitRefused, why);
        if (!linked)
            return complain(kExitRefused, "cannot make the cluster store " + path + ": " + strerror(err));
    }
    printf("cluster %s imported from %s\n", doc.value("cluster", "").c_str(), file.c_str());
    return kExitOk;
}

} // namespace

int store_cmd(const Args &args)
{
    // The argument count is tested first, so args[0] and args[1] exist wherever they are used.
    if (args.size() != 2 || (args[0] != "export" && args[0] != "import")) {
        fputs(help_for("store"), stderr);
        return kExitUsage;
    }
    return args[0] == "export" ? export_cmd(args[1]) : import_cmd(args[1]);
}

} // namespace zrctl
