/*
 * Turns property arguments from the command line into checked writes to the cluster store, and the
 * store's failures into one-line messages. parse_settings only splits text into Setting values and
 * needs no store; apply_settings then looks each one up through definition, converts its text and
 * writes it. apply_settings opens no transaction of its own, so the caller's has to cover the
 * whole call. Nothing is kept between calls: results go to out parameters, and errors are either
 * printed through complain or handed back in why.
 */
#include "zrctl_store.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "zr_paths.h"
#include "zr_store_config.h"
#include "zrha.h"

namespace zrctl {

int open_store(std::unique_ptr<zr::Store> &out)
{
    std::string why;
    int rc = zr::open_store(false, out, why);
    if (rc == 0)
        return kExitOk;
    if (rc == ZRHA_ERR_ACCESS)
        return complain(kExitRefused, "permission denied: cannot open the cluster store " + zr::store_path() + ": " +
                                          kPermissionHint);
    // A test for a prefix. It relies on the exact wording that zr::open_store puts into why; if
    // that text changes, the hint silently disappears.
    if (why.rfind("no cluster store at ", 0) == 0)
        why += " (zrctl cluster create makes one)";
    return complain(kExitRefused, why);
}

// Settings are appended to out as they are read, so after a usage error out still holds those
// before it. extra_values is touched only for a letter found in extra_opts, so it must be non-null
// whenever extra_opts is not empty.
int parse_settings(const Args &args, size_t from, std::vector<Setting> &out, const std::string &extra_opts,
                   std::vector<std::pair<char, std::string>> *extra_values)
{
    for (size_t i = from; i < args.size(); ++i) {
        const std::string &a = args[i];
        bool known = a == "-p" || a == "-x" ||
                     (a.size() == 2 && a[0] == '-' && extra_opts.find(a[1]) != std::string::npos);
        if (!known)
            return complain(kExitUsage, "unknown option or argument \"" + a + "\"");
        if (i + 1 >= args.size())
            return complain(kExitUsage, "option " + a + " needs a value");
        // The next argument is taken as the value even when it starts with a dash: in "-p -x" the
        // value is "-x", which is then refused for having no "=".
        const std::string &v = args[++i];
        if (a != "-p" && a != "-x") {
            extra_values->emplace_back(a[1], v);
            continue;
        }
        // Split at the first "=", so the value may contain more of them or be empty: "size@n1=a=b"
        // gives name "size", node "n1" and text "a=b".
        size_t eq = v.find('=');
        if (eq == std::string::npos || eq == 0)
            return complain(kExitUsage, "option " + a + " needs name=value, not \"" + v + "\"");
        Setting s;
        s.ext = a == "-x";
        s.name = v.substr(0, eq);
        s.text = v.substr(eq + 1);
        // Looked for in the name part only, so an "@" in the value stays untouched.
        size_t at = s.name.find('@');
        if (at != std::string::npos) {
            s.node = s.name.substr(at + 1);
            s.name = s.name.substr(0, at);
            if (s.node.empty() || s.name.empty())
                return complain(kExitUsage, "option " + a + " needs name@NODE=value, not \"" + v + "\"");
        }
        out.push_back(s);
    }
    return kExitOk;
}

const zr::PropDef *definition(zr::Kind kind, const zr::TypeDef *type, bool ext, const std::string &name)
{
    if (ext)
        return type != nullptr ? zr::find_def(type->extension, name) : nullptr;
    if (kind == zr::Kind::Group)
        return zr::find_def(zr::group_defs(), name);
    const zr::PropDef *own = zr::find_def(zr::resource_defs(), name);
    const zr::PropDef *typed = type != nullptr ? zr::find_def(type->resource, name) : nullptr;
    // The type's definition normally wins over the general one, but not where the general one is
    // read-only or per node: a type cannot make such a property settable or change where it is
    // kept.
    if (own != nullptr && (own->readonly || own->per_node || typed == nullptr))
        return own;
    return typed;
}

// Settings are handled in order and the first refusal ends the call. Those before it have already
// been passed to set_value, so the caller must not commit after a non-zero return.
int apply_settings(zr::Store &s, zr::Kind kind, const std::string &name, const zr::TypeDef *type,
                   const std::vector<Setting> &settings, std::string &why)
{
    const char *what = kind == zr::Kind::Group ? "resource group " : "resource ";
    bool config_changed = false;
    for (const auto &set : settings) {
        const zr::PropDef *d = definition(kind, type, set.ext, set.name);
        if (d == nullptr) {
            why = set.ext ? "resource type " + (type ? type->name : std::string("?")) +
                                " has no extension property " + set.name
                          : std::string(what) + name + " has no property " + set.name;
            return ZRHA_ERR_PROP;
        }
        if (d->readonly) {
            why = "property " + set.name + " is kept by the cluster and cannot be set";
            return ZRHA_ERR_INVAL;
        }
        std::string node = set.node;
        if (!node.empty() && !d->per_node) {
            why = "property " + set.name + " is not kept per node (drop @" + node + ")";
            return ZRHA_ERR_INVAL;
        }
        // A per-node property given without @node means the host zrctl runs on.
        if (d->per_node && node.empty()) {
            char host[HOST_NAME_MAX + 1] = "";
            gethostname(host, sizeof host - 1);
            node = host;
        }
        int id = 0;
        if (!node.empty()) {
            // Only membership matters here; the id itself is not used, and set_value gets the
            // node's name.
            if (int rc = s.node_id(node, id); rc != 0) {
                why = rc == ZRHA_ERR_MEMBER ? "node " + node + " is not in the cluster" : s.last_error();
                return rc;
            }
        }
        std::string stored;
        if (!zr::to_stored(*d, set.text, stored, why))
            return ZRHA_ERR_TYPE;
        // Each listed node must be a member before the list is written, so one unknown name
        // refuses the whole Nodelist.
        if (kind == zr::Kind::Group && set.name == "Nodelist") {
            for (const auto &n : zr::split_list(stored)) {
                if (int rc = s.node_id(n, id); rc != 0) {
                    why = rc == ZRHA_ERR_MEMBER ? "node " + n + " of Nodelist is not in the cluster" : s.last_error();
                    return rc;
                }
            }
        }
        zr::Scope scope = set.ext ? zr::Scope::Extension : zr::Scope::System;
        if (int rc = s.set_value(kind, name, scope, set.name, node, stored); rc != 0) {
            why = s.last_error();
            return rc;
        }
        config_changed = config_changed || !d->per_node;
    }
    // One bump covers the whole call, however many settings it had. Per-node values alone do not
    // cause one.
    if (config_changed)
        if (int rc = s.bump(kind, name); rc != 0) {
            why = s.last_error();
            return rc;
        }
    return 0;
}

namespace {

std::string lower(std::string s)
{
    // The cast to unsigned char is needed: tolower is undefined for negative values, which a plain
    // char can hold for non-ASCII bytes.
    for (auto &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Edits (insert, delete, change, swap of neighbours) from a to b.
size_t distance(const std::string &a, const std::string &b)
{
    // d[i][j] is the number of edits from the first i characters of a to the first j of b; the
    // first row and column are pure inserts and deletes.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // A swap of neighbours counts as one edit, not two changes: for "ab" and "ba", d[2][2]
            // drops from 2 to d[0][0] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

} // namespace

std::string did_you_mean(const std::string &name, const std::vector<std::string> &candidates)
{
    // The table grows with the product of both lengths, so longer names are not compared.
    if (name.size() > 256)
        return "";
    std::string want = lower(name);
    const std::string *best = nullptr;
    size_t best_d = 0;
    for (const auto &c : candidates) {
        // The identical name is no suggestion, but one that differs only in case stays in and gets
        // distance 0.
        if (c.size() > 256 || c == name)
            continue;
        size_t d = distance(want, lower(c));
        // Strictly less, so the earliest candidate wins a tie.
        if (best == nullptr || d < best_d) {
            best = &c;
            best_d = d;
        }
    }
    // A third of the length, but at least one edit: 7 letters allow 2, 2 letters allow 1.
    size_t limit = std::max<size_t>(1, name.size() / 3);
    if (best == nullptr || best_d > limit)
        return "";
    return " (did you mean " + *best + "?)";
}

std::string object_problem(int code, zr::Kind kind, const std::string &name, const zr::Store &s)
{
    switch (code) {
    case ZRHA_ERR_RG:
        return "no resource group " + name;
    case ZRHA_ERR_RSRC:
        return "no resource " + name;
    case ZRHA_ERR_RT:
        return "no resource type " + name;
    case ZRHA_ERR_TIMEOUT:
        return "the cluster store stayed busy: " + s.last_error();
    default:
        break;
    }
    (void)kind;
    return s.last_error().empty() ? zrha_strerror(code) : s.last_error();
}

} // namespace zrctl
