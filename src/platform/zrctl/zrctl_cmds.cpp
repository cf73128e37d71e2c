// zrctl's subcommands that change the store: cluster, node, type, group,
// resource. Each checks everything and writes in one transaction, so that a
// refusal leaves the store as it was.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "zr_paths.h"
#include "zr_store_config.h"
#include "zrctl_rgm.h"
#include "zrctl_store.h"
#include "zrha.h"

namespace zrctl {

namespace {

// Names end up in paths and command lines: keep them to a safe alphabet.
bool valid_name(const std::string &n)
{
    // A leading '-' would make the name look like an option on a command line. The length limit is
    // 255 bytes, the usual limit for one file name.
    if (n.empty() || n[0] == '-' || n.size() > 255)
        return false;
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold for bytes above 127. In the C locale such bytes, as in UTF-8 letters, are refused.
    for (char c : n)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
            return false;
    return true;
}

// Returns the refused status and not the usage one: the command was well formed, only the value
// does not fit.
int bad_name(const std::string &what, const std::string &n)
{
    return complain(kExitRefused, what + " name \"" + n + "\" is not valid (letters, digits, '_', '-', '.')");
}

// Runs a change; a refusal prints why (or the store's problem).
int run_change(zr::Store &s, const std::function<int(std::string &)> &fn)
{
    // fn signals a refusal by a non-zero return and may put the reason into this string, which the
    // lambda passes on by reference. A callback that has nothing better to say can leave it empty.
    std::string why;
    int rc = s.write([&] { return fn(why); });
    if (rc == 0)
        return kExitOk;
    // The code itself never reaches the user as an exit status: whatever rc is, the result is
    // kExitRefused. With an empty reason the message is built from the code's text and the store's
    // last error.
    return complain(kExitRefused, why.empty() ? std::string(zrha_strerror(rc)) + ": " + s.last_error() : why);
}

// For wrong usage, hence standard error and status 2, whereas --help in main prints the same text
// on standard output with status 0. The name must be one that help_for knows, as fputs does not
// accept null.
int show_help(const char *cmd)
{
    fputs(help_for(cmd), stderr);
    return kExitUsage;
}

} // namespace

// These declarations must match the definitions in parameters and return type. Linking catches a
// difference in the parameters, but not one in the return type.
int show_object(zr::Store &s, zr::Kind kind, const std::string &name);
int show_type(zr::Store &s, const std::string &name);
int list_types(zr::Store &s);

// Uses zr::open_store with true directly, where the other commands here go through the
// open_store(s) helper, and so it has to print the reasons for a failed opening itself.
int cluster_cmd(const Args &args)
{
    if (args.size() != 2 || args[0] != "create")
        return show_help("cluster");
    if (!valid_name(args[1]))
        return bad_name("cluster", args[1]);
    std::unique_ptr<zr::Store> s;
    std::string why;
    // The rc declared in the if stays in scope for the else branch: a lack of permission gets a
    // message with a hint, any other failure prints the reason that open_store put into why.
    if (int rc = zr::open_store(true, s, why); rc == ZRHA_ERR_ACCESS)
        return complain(kExitRefused, "permission denied: cannot create the cluster store " + zr::store_path() +
                                          ": " + kPermissionHint);
    else if (rc != 0)
        return complain(kExitRefused, why);
    return run_change(*s, [&](std::string &) { return s->set_cluster_name(args[1]); });
}

int node_cmd(const Args &args)
{
    if (args.size() != 3 || args[0] != "add")
        return show_help("node");
    if (!valid_name(args[1]))
        return bad_name("node", args[1]);
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would otherwise refuse a good id.
    errno = 0;
    char *end = nullptr;
    long id = strtol(args[2].c_str(), &end, 10);
    // "7a" stops at the 'a', and "0" and "-3" fall below the range. An empty string needs its own
    // test, because there end points at the terminating null just as after a full parse. The
    // INT_MAX test is what makes the cast to int below keep the value: 3000000000 fits a 64-bit
    // long without setting errno.
    if (args[2].empty() || *end != '\0' || errno != 0 || id < 1 || id > INT_MAX)
        return complain(kExitRefused, "node id \"" + args[2] + "\" is not a positive number");
    std::unique_ptr<zr::Store> s;
    if (int rc = open_store(s); rc != 0)
        return rc;
    return run_change(*s, [&](std::string &why) {
        int rc = s->add_node(args[1], static_cast<int>(id));
        // For this code the store's own message says enough. Other codes leave why empty, and
        // run_change then puts the code's text in front.
        if (rc == ZRHA_ERR_INVAL)
            why = s->last_error();
        return rc;
    });
}

// list and show only read the store. register reads, parses and checks the file before opening the
// store, so a bad file is reported even where no store can be opened.
int type_cmd(const Args &args)
{
    std::unique_ptr<zr::Store> s;
    // The only form with one argument, so it has to be handled before the test for exactly two.
    if (args.size() == 1 && args[0] == "list") {
        if (int rc = open_store(s); rc != 0)
            return rc;
        return list_types(*s);
    }
    if (args.size() != 2 || (args[0] != "register" && args[0] != "show"))
        return show_help("type");
    if (args[0] == "show") {
        if (int rc = open_store(s); rc != 0)
            return rc;
        return show_type(*s, args[1]);
    }
    std::ifstream in(args[1]);
    if (!in)
        return complain(kExitRefused, "cannot read the registration file " + args[1]);
    std::stringstream text;
    // Reads the whole file, as the parser takes one string. An empty file gives an empty string,
    // which is left to the parser to judge.
    text << in.rdbuf();
    zr::TypeDef def;
    std::string why;
    if (!zr::parse_registration(text.str(), def, why))
        return complain(kExitRefused, args[1] + ": " + why);
    // The name comes from inside the file and not from the command line, so it can be checked only
    // after parsing.
    if (!valid_name(def.name))
        return bad_name("type", def.name);
    // The type's programs live under the root, as every platform path does.
    for (size_t i = 0; i < def.rt.size(); ++i)
        if (def.rt[i].name == "RT_basedir" && def.rt_set[i] && !def.rt_values[i].empty() &&
            def.rt_values[i][0] == '/')
            def.rt_values[i] = zr::rooted(def.rt_values[i]);
    if (int rc = open_store(s); rc != 0)
        return rc;
    return run_change(*s, [&](std::string &w) {
        int rc = s->add_type(def);
        if (rc == ZRHA_ERR_INVAL)
            w = s->last_error();
        return rc;
    });
}

// Checks run from cheap to costly: the shape of the command, then the store, the settings and the
// resources' VALIDATE, and last the write transaction. Everything up to that transaction can
// refuse without having changed the store.
int group_cmd(const Args &args)
{
    if (args.size() < 2)
        return show_help("group");
    const std::string &sub = args[0];
    const std::string &rg = args[1];
    std::vector<Setting> settings;
    if (sub != "create" && sub != "set" && sub != "show" && sub != "delete")
        return complain(kExitUsage, "unknown group subcommand \"" + sub + "\"");
    // Parsing starts at index 2, after the subcommand and the group's name. The empty string and
    // null say that no further option letters are taken, unlike resource create with its -g and
    // -t.
    if (int rc = parse_settings(args, 2, settings, "", nullptr); rc != 0)
        return rc;
    for (const auto &set : settings)
        if (set.ext)
            return complain(kExitUsage, "resource groups have no extension properties (-x)");
    if ((sub == "show" || sub == "delete") && !settings.empty())
        return complain(kExitUsage, "group " + sub + " takes no properties");
    if (sub == "set" && settings.empty())
        return complain(kExitUsage, "group set needs at least one -p name=value");
    // Only create checks the alphabet. For the other subcommands a name that was never stored is
    // simply not found.
    if (sub == "create" && !valid_name(rg))
        return bad_name("resource group", rg);
    std::unique_ptr<zr::Store> s;
    if (int rc = open_store(s); rc != 0)
        return rc;
    if (sub == "show")
        return show_object(*s, zr::Kind::Group, rg);
    if (sub == "create" || sub == "set")
        if (int rc = check_settings(*s, zr::Kind::Group, rg, "", settings); rc != kExitOk)
            return rc;
    // Each resource's VALIDATE judges the group's proposed values first.
    if (sub == "set")
        if (int rc = validate_group_change(*s, rg, settings); rc != kExitOk)
            return rc;
    // The group is looked up again inside the transaction, because the checks above ran before it
    // began and the store may have changed since.
    int changed = run_change(*s, [&](std::string &why) {
        zr::Object obj;
        if (sub == "create") {
            obj.kind = zr::Kind::Group;
            obj.name = rg;
            if (int rc = s->create_object(obj); rc != 0) {
                why = rc == ZRHA_ERR_INVAL ? "resource group " + rg + " exists already" : s->last_error();
                return rc;
            }
        } else if (int rc = s->object(zr::Kind::Group, rg, obj); rc != 0) {
            why = object_problem(rc, zr::Kind::Group, rg, *s);
            return rc;
        }
        if (sub == "delete") {
            std::vector<std::string> members;
            // Returns without a reason, so run_change reports the store's error.
            if (int rc = s->group_resources(rg, members); rc != 0)
                return rc;
            if (!members.empty()) {
                // Once a reason is given the code only has to be non-zero, since run_change prints
                // the reason and not the code's text.
                why = "resource group " + rg + " still holds resources (" + zr::join_list(members) + ")";
                return ZRHA_ERR_STATE;
            }
            return s->delete_object(zr::Kind::Group, rg);
        }
        return apply_settings(*s, zr::Kind::Group, rg, nullptr, settings, why);
    });
    // Runs after the write has succeeded, so that a refused change is not logged as made.
    if (changed == kExitOk)
        log_forced(zr::Kind::Group, rg, settings);
    // The change is already stored here, so a failure from now on does not undo it. The result of
    // the update replaces the exit status, which is how status 4, stored but not applied, can come
    // about.
    if (changed == kExitOk && sub == "set")
        return update_after_group_change(*s, rg, settings); // UPDATE where its resources are online
    return changed;
}

int resource_cmd(const Args &args)
{
    if (args.size() < 2)
        return show_help("resource");
    const std::string &sub = args[0];
    const std::string &r = args[1];
    if (sub != "create" && sub != "set" && sub != "show" && sub != "delete")
        return complain(kExitUsage, "unknown resource subcommand \"" + sub + "\"");
    std::vector<Setting> settings;
    std::vector<std::pair<char, std::string>> extra;
    // The letters g and t are accepted for create only; their values arrive in extra as pairs of
    // letter and value, apart from the property settings.
    if (int rc = parse_settings(args, 2, settings, sub == "create" ? "gt" : "", &extra); rc != 0)
        return rc;
    std::string group, type;
    // The conditional yields the string itself, not a copy, so the assignment goes to group for
    // 'g' and to type for 't'. If a letter occurs twice in extra, the last value stays.
    for (const auto &e : extra)
        (e.first == 'g' ? group : type) = e.second;
    if (sub == "create" && (group.empty() || type.empty()))
        return complain(kExitUsage, "resource create needs -g GROUP and -t TYPE");
    if ((sub == "show" || sub == "delete") && !settings.empty())
        return complain(kExitUsage, "resource " + sub + " takes no properties");
    if (sub == "set" && settings.empty())
        return complain(kExitUsage, "resource set needs at least one -p or -x name=value");
    if (sub == "create" && !valid_name(r))
        return bad_name("resource", r);
    std::unique_ptr<zr::Store> s;
    if (int rc = open_store(s); rc != 0)
        return rc;
    if (sub == "show")
        return show_object(*s, zr::Kind::Resource, r);
    // A new resource is not in the store yet, so its type has to be passed in; for set the
    // argument stays empty.
    if (sub == "create" || sub == "set")
        if (int rc = check_settings(*s, zr::Kind::Resource, r, sub == "create" ? type : "", settings); rc != kExitOk)
            return rc;
    // VALIDATE judges the proposed values before anything is stored.
    if (sub == "create" || sub == "set")
        if (int rc = validate_change(*s, sub, r, group, type, settings); rc != kExitOk)
            return rc;
    int changed = run_change(*s, [&](std::string &why) {
        zr::Object obj;
        if (sub == "create") {
            // obj serves only as scratch space for these two lookups, which make sure that the
            // group and the type exist before a resource refers to them.
            if (int rc = s->object(zr::Kind::Group, group, obj); rc != 0) {
                why = object_problem(rc, zr::Kind::Group, group, *s);
                return rc;
            }
            if (int rc = s->object(zr::Kind::Type, type, obj); rc != 0) {
                why = object_problem(rc, zr::Kind::Type, type, *s);
                return rc;
            }
            // Clears what the lookup of the type left in obj, so that none of it gets into the new
            // resource.
            obj = zr::Object();
            obj.kind = zr::Kind::Resource;
            obj.name = r;
            obj.group = group;
            obj.type = type;
            if (int rc = s->create_object(obj); rc != 0) {
                why = rc == ZRHA_ERR_INVAL ? "resource " + r + " exists already" : s->last_error();
                return rc;
            }
        } else if (int rc = s->object(zr::Kind::Resource, r, obj); rc != 0) {
            why = object_problem(rc, zr::Kind::Resource, r, *s);
            return rc;
        }
        if (sub == "delete") {
            // Its processes may still run where it is not offline: the
            // resource is taken offline (or its group) before it goes.
            std::vector<zr::StoredValue> values;
            if (int rc = s->values(zr::Kind::Resource, r, values); rc != 0)
                return rc;
            for (const auto &v : values) {
                int code = std::atoi(v.value.c_str());
                // Passes over other properties and the three states in which deletion is allowed.
                // A resource with no stored Resource_state finds nothing here and can be deleted;
                // one node in another state is enough to refuse.
                if (v.prop != "Resource_state" || code == ZRHA_RSTATE_OFFLINE ||
                    code == ZRHA_RSTATE_START_FAILED || code == ZRHA_RSTATE_STOP_FAILED)
                    continue;
                const auto &names = zr::r_state_names();
                // The stored number is an index into the names. One outside the table is shown as
                // the stored text instead of reading past the end.
                std::string state = code >= 0 && static_cast<size_t>(code) < names.size() ? names[code] : v.value;
                why = "resource " + r + " is " + state + " on node " + v.node + ": take it offline first";
                return ZRHA_ERR_STATE;
            }
            return s->delete_object(zr::Kind::Resource, r);
        }
        // Both create and set arrive here with obj.type filled in, by the lines above or by the
        // lookup. The definition is needed because a resource's settings are judged against its
        // type.
        zr::TypeDef def;
        if (int rc = s->type_def(obj.type, def, false); rc != 0) {
            why = object_problem(rc, zr::Kind::Type, obj.type, *s);
            return rc;
        }
        return apply_settings(*s, zr::Kind::Resource, r, &def, settings, why);
    });
    if (changed == kExitOk)
        log_forced(zr::Kind::Resource, r, settings);
    if (changed == kExitOk && sub == "set")
        return update_after_change(*s, r, settings); // UPDATE where the resource is online
    return changed;
}

} // namespace zrctl
