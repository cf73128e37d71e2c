/*
 * Turns the -p and -x arguments of a command line into checked, stored property values, and words
 * the refusals when that fails. parse_settings splits the arguments into Setting records without
 * touching the store. check_settings tries them all in a read transaction before anything is
 * changed, and apply_settings checks each one again and writes it inside the caller's write
 * transaction; both go through check_setting, so a dry check and the real change apply the same
 * rules. log_forced afterwards reports forced state values to syslog. Name lookups that fail share
 * did_you_mean for their hints.
 */
#include "zrctl_store.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "zr_paths.h"
#include "zr_prop_rule.h"
#include "zr_store_config.h"
#include "zrha.h"

namespace zrctl {

int open_store(std::unique_ptr<zr::Store> &out)
{
    std::string why;
    // The code decides only the access case; the other failures are reported with the text the
    // store layer left in why.
    int rc = zr::open_store(false, out, why);
    if (rc == 0)
        return kExitOk;
    if (rc == ZRHA_ERR_ACCESS)
        return complain(kExitRefused, "permission denied: cannot open the cluster store " + zr::store_path() + ": " +
                                          kPermissionHint);
    // Tests for a prefix of the store layer's message. The wording has to match that layer's text
    // exactly, or the hint about creating a cluster is silently left out.
    if (why.rfind("no cluster store at ", 0) == 0)
        why += " (zrctl cluster create makes one)";
    return complain(kExitRefused, why);
}

int parse_settings(const Args &args, size_t from, std::vector<Setting> &out, const std::string &extra_opts,
                   std::vector<std::pair<char, std::string>> *extra_values)
{
    bool force = false;
    // Settings already in out belong to the caller, so the loop at the end marks only those added
    // from this index on.
    size_t first = out.size();
    for (size_t i = from; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--force") {
            // Remembered rather than applied at once, because --force may stand before or after
            // the settings it covers: "-p a=b --force" and "--force -p a=b" give the same result.
            force = true;
            continue;
        }
        // Extra options are single letters looked up in extra_opts. With an empty extra_opts
        // nothing but -p, -x and --force is accepted, and extra_values is then never dereferenced,
        // so it may be null.
        bool known = a == "-p" || a == "-x" ||
                     (a.size() == 2 && a[0] == '-' && extra_opts.find(a[1]) != std::string::npos);
        if (!known)
            return complain(kExitUsage, "unknown option or argument \"" + a + "\"");
        if (i + 1 >= args.size())
            return complain(kExitUsage, "option " + a + " needs a value");
        // Consumes the value as well, whatever it looks like: in "-p --force" the second word is
        // taken as the value of -p and refused for having no name.
        const std::string &v = args[++i];
        if (a != "-p" && a != "-x") {
            extra_values->emplace_back(a[1], v);
            continue;
        }
        // Splits at the first '=', so a value may hold more of them: "-p Status_msg@n1=a=b" gives
        // the name Status_msg, the node n1 and the text "a=b". An empty value after '=' is
        // accepted here.
        size_t eq = v.find('=');
        if (eq == std::string::npos || eq == 0)
            return complain(kExitUsage, "option " + a + " needs name=value, not \"" + v + "\"");
        Setting s;
        s.ext = a == "-x";
        s.name = v.substr(0, eq);
        s.text = v.substr(eq + 1);
        // The '@' is looked for in the name part alone, so one inside the value does not name a
        // node.
        size_t at = s.name.find('@');
        if (at != std::string::npos) {
            s.node = s.name.substr(at + 1);
            s.name = s.name.substr(0, at);
            if (s.node.empty() || s.name.empty())
                return complain(kExitUsage, "option " + a + " needs name@NODE=value, not \"" + v + "\"");
        }
        out.push_back(s);
    }
    for (size_t i = first; i < out.size(); ++i)
        out[i].force = force;
    return kExitOk;
}

namespace {

// The per-node values that are state, kept by the resource group manager
// and the fault monitors: set by hand they make status say what is not.
bool is_state(const zr::PropDef &d)
{
    return d.per_node && (d.name == "Resource_state" || d.name == "RG_state" || d.name == "Status" ||
                          d.name == "Status_msg");
}

std::vector<std::string> names_of(const std::vector<zr::PropDef> &defs)
{
    std::vector<std::string> out;
    for (const auto &d : defs)
        out.push_back(d.name);
    return out;
}

// Why there is no such property, with a hint: the option of the other kind
// when the name is a property of that kind, or a near name of this kind.
std::string no_such_property(zr::Kind kind, const std::string &name, const zr::TypeDef *type, const Setting &set)
{
    std::string tname = type != nullptr ? type->name : std::string("?");
    std::string base = set.ext ? "resource type " + tname + " has no extension property " + set.name
                               : std::string(kind == zr::Kind::Group ? "resource group " : "resource ") + name +
                                     " has no property " + set.name;
    // Looks the name up as the opposite kind. A read-only match gives no hint, since the other
    // option would be refused too.
    const zr::PropDef *other = zr::property_definition(kind, type, !set.ext, set.name);
    if (other != nullptr && !other->readonly)
        return base + (set.ext ? " (" + set.name + " is a system property: use -p " + set.name + "=...)"
                               : " (" + set.name + " is an extension property of type " + tname + ": use -x " +
                                     set.name + "=...)");
    // Candidates come from the same kind of property as the option used. For a resource's system
    // properties they are the common definitions plus those its type adds; with -x and no known
    // type the list stays empty and no hint follows.
    std::vector<std::string> names;
    if (set.ext && type != nullptr) {
        names = names_of(type->extension);
    } else if (!set.ext) {
        names = names_of(kind == zr::Kind::Group ? zr::group_defs() : zr::resource_defs());
        if (type != nullptr && kind == zr::Kind::Resource)
            for (const auto &n : names_of(type->resource))
                names.push_back(n);
    }
    return base + did_you_mean(set.name, names);
}

} // namespace

int check_setting(zr::Store &s, zr::Kind kind, const std::string &name, const zr::TypeDef *type, const Setting &set,
                  CheckedSetting &out, std::string &why)
{
    // The refusals are ordered so that each test can rely on the one before: the definition must
    // exist before its flags are read, and the node must be settled before the value is converted.
    // out is filled in at the very end, so a refused setting leaves it untouched.
    const zr::PropDef *d = zr::property_definition(kind, type, set.ext, set.name);
    if (d == nullptr) {
        why = no_such_property(kind, name, type, set);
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
    // A per-node property given without @NODE means the machine the command runs on.
    if (d->per_node && node.empty()) {
        char host[HOST_NAME_MAX + 1] = "";
        // The buffer starts zeroed and its last byte is never offered to gethostname, so the name
        // is terminated even if it was cut short.
        gethostname(host, sizeof host - 1);
        node = host;
    }
    int id = 0;
    if (!node.empty()) {
        // The lookup serves as a membership test; the id itself is not used. It covers the local
        // host name too, so a machine outside the cluster has to name a node with @NODE.
        if (int rc = s.node_id(node, id); rc != 0) {
            why = rc == ZRHA_ERR_MEMBER ? "node " + node + " is not in the cluster" : s.last_error();
            return rc;
        }
    }
    if (is_state(*d) && !set.force) {
        why = set.name + " is state that the cluster keeps: set by hand it makes status say what is not "
                         "(add --force to set it anyway)";
        return ZRHA_ERR_STATE;
    }
    std::string stored;
    bool range = false;
    // A value of the wrong form is a mistake in the command line; one out
    // of its property's range is refused.
    if (!zr::to_stored(*d, set.text, stored, why, range))
        return range ? ZRHA_ERR_INVAL : ZRHA_ERR_TYPE;
    // The conversion checks the form of the list, not whether its names are nodes. Each one is
    // looked up here, so a group cannot be given a node that the cluster lacks.
    if (kind == zr::Kind::Group && set.name == "Nodelist") {
        for (const auto &n : zr::split_list(stored)) {
            if (int rc = s.node_id(n, id); rc != 0) {
                why = rc == ZRHA_ERR_MEMBER ? "node " + n + " of Nodelist is not in the cluster" : s.last_error();
                return rc;
            }
        }
    }
    out.def = d;
    out.node = node;
    out.stored = stored;
    return 0;
}

int check_settings(zr::Store &s, zr::Kind kind, const std::string &name, const std::string &type_name,
                   const std::vector<Setting> &settings)
{
    std::string why;
    // One read transaction covers the type lookup and all the checks. The first refusal ends the
    // loop, so a single problem is reported even when several settings are wrong.
    int rc = s.read([&] {
        zr::TypeDef def;
        const zr::TypeDef *type = nullptr;
        if (kind == zr::Kind::Resource) {
            std::string tname = type_name;
            zr::Object obj;
            // An object that already exists supplies its own type; one about to be created needs
            // type_name from the caller.
            if (tname.empty() && s.object(kind, name, obj) == 0)
                tname = obj.type;
            if (tname.empty() || s.type_def(tname, def, false) != 0)
                return 0; // the change itself says what is missing
            type = &def;
        }
        for (const auto &set : settings) {
            CheckedSetting c;
            if (int e = check_setting(s, kind, name, type, set, c, why); e != 0)
                return e;
        }
        return 0;
    });
    if (rc == 0)
        return kExitOk;
    // With no text in why, no check named a problem, so the code itself is put into words.
    if (why.empty())
        return complain(kExitRefused, std::string("cannot read the cluster store: ") + zrha_strerror(rc));
    // A value that is not of its property's type is a mistake in the command line.
    return complain(rc == ZRHA_ERR_TYPE ? kExitUsage : kExitRefused, why);
}

void log_forced(zr::Kind kind, const std::string &name, const std::vector<Setting> &settings)
{
    for (const auto &set : settings) {
        // The type is passed as null below, which is enough because extension properties are
        // skipped here.
        if (!set.force || set.ext)
            continue;
        const zr::PropDef *d = zr::property_definition(kind, nullptr, false, set.name);
        if (d == nullptr || !is_state(*d))
            continue;
        std::string node = set.node;
        if (node.empty()) {
            char host[HOST_NAME_MAX + 1] = "";
            gethostname(host, sizeof host - 1);
            node = host;
        }
        openlog("zrctl", LOG_PID, LOG_USER);
        // Logs the text as typed, not the stored form. The store is not consulted, so the caller
        // decides when a change counts as made.
        syslog(LOG_WARNING, "%s of %s %s on node %s set by hand to \"%s\" (--force, uid %u)", set.name.c_str(),
               kind == zr::Kind::Group ? "resource group" : "resource", name.c_str(), node.c_str(),
               set.text.c_str(), static_cast<unsigned>(getuid()));
    }
}

int apply_settings(zr::Store &s, zr::Kind kind, const std::string &name, const zr::TypeDef *type,
                   const std::vector<Setting> &settings, std::string &why)
{
    bool config_changed = false;
    // Settings are checked and written one by one, so earlier ones are already written when a
    // later one is refused. Undoing them is left to the surrounding transaction, which the caller
    // must abandon on a non-zero code.
    for (const auto &set : settings) {
        CheckedSetting c;
        if (int rc = check_setting(s, kind, name, type, set, c, why); rc != 0)
            return rc;
        zr::Scope scope = set.ext ? zr::Scope::Extension : zr::Scope::System;
        if (int rc = s.set_value(kind, name, scope, set.name, c.node, c.stored); rc != 0) {
            why = s.last_error();
            return rc;
        }
        config_changed = config_changed || !c.def->per_node;
    }
    // One bump covers the whole batch, however many values changed. Per-node values alone do not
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
    for (auto &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Edits (insert, delete, change, swap of neighbours) from a to b.
size_t distance(const std::string &a, const std::string &b)
{
    // d[i][j] is the cost of turning the first i characters of a into the first j of b. The first
    // row and column are pure insertions and deletions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // Counts a swap of neighbours as one edit: for "ab" and "ba" the step above gives 2,
            // and d[0][0] + 1 lowers it to 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

} // namespace

std::string did_you_mean(const std::string &name, const std::vector<std::string> &candidates)
{
    // Bounds the table that distance builds, here and for each candidate, to 257 by 257 cells.
    if (name.size() > 256)
        return "";
    std::string want = lower(name);
    const std::string *best = nullptr;
    size_t best_d = 0;
    auto letters = [](const std::string &s) {
        std::string out;
        for (char ch : s)
            if (!isdigit(static_cast<unsigned char>(ch)))
                out += ch;
        return out;
    };
    for (const auto &c : candidates) {
        // Names apart only in their digits are two of a series (rg1, rg2), not a typo.
        if (c.size() > 256 || c == name || letters(c) == letters(name))
            continue;
        size_t d = distance(want, lower(c));
        // Strictly less, so on a tie the earlier candidate stays.
        if (best == nullptr || d < best_d) {
            best = &c;
            best_d = d;
        }
    }
    // A third of the typed length, but at least one edit: "Nodelsit" has 8 letters and allows 2,
    // and its distance to "Nodelist" is 1. A name differing only in case has distance 0 and is
    // suggested.
    size_t limit = std::max<size_t>(1, name.size() / 3);
    if (best == nullptr || best_d > limit)
        return "";
    return " (did you mean " + *best + "?)";
}

std::string object_problem(int code, zr::Kind kind, const std::string &name, zr::Store &s)
{
    // Called inside a transaction or outside one: a store that reads only
    // inside one is asked again through its own.
    auto near = [&](zr::Kind k) {
        std::vector<std::string> names;
        if (s.objects(k, names) != 0)
            s.read([&] { return s.objects(k, names); });
        return did_you_mean(name, names);
    };
    switch (code) {
    case ZRHA_ERR_RG:
        return "no resource group " + name + near(zr::Kind::Group);
    case ZRHA_ERR_RSRC:
        return "no resource " + name + near(zr::Kind::Resource);
    case ZRHA_ERR_RT:
        return "no resource type " + name + near(zr::Kind::Type);
    case ZRHA_ERR_TIMEOUT:
        return "the cluster store stayed busy: " + s.last_error();
    default:
        break;
    }
    (void)kind;
    // Other codes use the store's own message, and the general text of the code when the store
    // left none.
    return s.last_error().empty() ? zrha_strerror(code) : s.last_error();
}

} // namespace zrctl
