// zrctl online, offline, switch, enable, disable, monitor, unmonitor: each a
// request to the zrgmd of the node concerned, waited for.
#include "zrctl_rgm.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "zr_props.h"
#include "zr_rgm.h"
#include "zrha.h"

namespace zrctl {

namespace {

bool holds(int rg) { return rg != ZRHA_RGSTATE_OFFLINE && rg != ZRHA_RGSTATE_UNMANAGED; }

std::string name_of(const std::vector<std::string> &names, int code)
{
    return code >= 0 && static_cast<size_t>(code) < names.size() ? names[static_cast<size_t>(code)]
                                                                 : std::to_string(code);
}

struct Place {
    std::string node;
    int state = ZRHA_RGSTATE_OFFLINE;
};

// The group's Nodelist and the nodes it holds.
int places(zr::Store &s, const std::string &group, std::vector<std::string> &list, std::vector<Place> &held)
{
    held.clear();
    return s.read([&] {
        zr::Object obj;
        if (int rc = s.object(zr::Kind::Group, group, obj); rc != 0)
            return rc;
        if (int rc = zr::rgm_nodelist(s, group, list); rc != 0)
            return rc;
        for (const auto &n : list) {
            Place p{n, 0};
            if (int rc = zr::rgm_state(s, zr::Kind::Group, group, n, p.state); rc != 0)
                return rc;
            if (holds(p.state))
                held.push_back(p);
        }
        return 0;
    });
}

bool node_up(zr::Store &s, const std::string &node)
{
    bool up = false;
    s.read([&] { return zr::rgm_up(s, node, zr::wall_ms(), up); });
    return up;
}

// The resources of the group not in a good state on node, for messages.
std::string troubles(zr::Store &s, const std::string &group, const std::string &node)
{
    std::string out;
    s.read([&] {
        std::vector<std::string> rs;
        if (int rc = s.group_resources(group, rs); rc != 0)
            return rc;
        for (const auto &r : rs) {
            int st = 0;
            if (int rc = zr::rgm_state(s, zr::Kind::Resource, r, node, st); rc != 0)
                return rc;
            if (st == ZRHA_RSTATE_START_FAILED || st == ZRHA_RSTATE_STOP_FAILED || st == ZRHA_RSTATE_MONITOR_FAILED)
                out += (out.empty() ? "" : ", ") + r + " " + name_of(zr::r_state_names(), st);
        }
        return 0;
    });
    return out.empty() ? "" : ": " + out;
}

// Records the request for node, waits for it and says what became of it
// when it did not succeed. Returns the request's final state.
zr::RequestState ask(zr::Store &s, const std::string &node, const std::string &tag, const std::string &group,
                     const std::string &resource)
{
    if (!node_up(s, node)) {
        complain(kExitRefused, "no resource group manager runs on node " + node + " (zrctl node start starts it there)");
        return zr::RequestState::NoRgm;
    }
    zr::RequestState state = ask_and_wait(s, node, tag, group, resource);
    if (state == zr::RequestState::NoRgm)
        complain(kExitRefused, "the resource group manager of node " + node + " went down");
    else if (state == zr::RequestState::Refused)
        complain(kExitRefused, "node " + node + " refused " + tag + " of " + (resource.empty() ? group : resource) +
                                   " (the system log says why)");
    return state;
}

// With progress shown, what the failed methods logged last (stderr).
int tell_what_failed(zr::Store &s, const std::string &group, const std::string &node)
{
    if (ask_options().progress)
        fputs(failed_methods_said(s, group, node).c_str(), stderr);
    return kExitRefused;
}

// Prints where the group is on node after an online; the exit status.
int report_online(zr::Store &s, const std::string &group, const std::string &node, zr::RequestState state)
{
    if (state == zr::RequestState::NoRgm || state == zr::RequestState::Refused ||
        state == zr::RequestState::Cancelled)
        return kExitRefused;
    int st = 0;
    s.read([&] { return zr::rgm_state(s, zr::Kind::Group, group, node, st); });
    if (state == zr::RequestState::Done && st == ZRHA_RGSTATE_ONLINE) {
        printf("resource group %s is online on node %s\n", group.c_str(), node.c_str());
        return kExitOk;
    }
    complain(kExitRefused, "resource group " + group + " is " + name_of(zr::rg_state_names(), st) + " on node " +
                               node + troubles(s, group, node) + " (the system log says why)");
    return tell_what_failed(s, group, node);
}

int take_offline(zr::Store &s, const std::string &group, const std::vector<Place> &held)
{
    for (const auto &p : held) {
        zr::RequestState state = ask(s, p.node, "OFFLINE", group, "");
        if (state == zr::RequestState::NoRgm || state == zr::RequestState::Refused ||
            state == zr::RequestState::Cancelled)
            return kExitRefused;
        int st = 0;
        s.read([&] { return zr::rgm_state(s, zr::Kind::Group, group, p.node, st); });
        if (state != zr::RequestState::Done || st != ZRHA_RGSTATE_OFFLINE) {
            complain(kExitRefused, "resource group " + group + " is " + name_of(zr::rg_state_names(), st) +
                                       " on node " + p.node + troubles(s, group, p.node) + " (the system log says why)");
            return tell_what_failed(s, group, p.node);
        }
    }
    return kExitOk;
}

int group_problem(int rc, const std::string &group, zr::Store &s)
{
    return complain(kExitRefused, object_problem(rc, zr::Kind::Group, group, s));
}

} // namespace

int online_cmd(const Args &given)
{
    Args args = take_ask_flags(given);
    if (args.size() != 1)
        return complain(kExitUsage, "usage: zrctl online GROUP");
    std::unique_ptr<zr::Store> s;
    if (int rc = open_store(s); rc != 0)
        return rc;
    std::vector<std::string> list;
    std::vector<Place> held;
    if (int rc = places(*s, args[0], list, held); rc != 0)
        return group_problem(rc, args[0], *s);
    std::string node;
    if (!held.empty()) {
        if (held[0].state == ZRHA_RGSTATE_ONLINE) {
            printf("resource group %s is online on node %s already\n", args[0].c_str(), held[0].node.c_str());
            return kExitOk;
        }
        node = held[0].node; // faulted or half way there: that node tries again
    }
    for (size_t i = 0; i < list.size() && node.empty(); ++i)
        if (node_up(*s, list[i]))
            node = list[i];
    if (node.empty())
        return complain(kExitRefused, "no node of resource group " + args[0] +
                                          " runs a resource group manager (zrctl node start starts one)");
    return report_online(*s, args[0], node, ask(*s, node, "ONLINE", args[0], ""));
}

int offline_cmd(const Args &given)
{
    Args args = take_ask_flags(given);
    if (args.size() != 1)
        return complain(kExitUsage, "usage: zrctl offline GROUP");
    std::unique_ptr<zr::Store> s;
    if (int rc = open_store(s); rc != 0)
        return rc;
    std::vector<std::string> list;
    std::vector<Place> held;
    if (int rc = places(*s, args[0], list, held); rc != 0)
        return group_problem(rc, args[0], *s);
    if (int rc = take_offline(*s, args[0], held); rc != 0)
        return rc;
    printf("resource group %s is offline\n", args[0].c_str());
    return kExitOk;
}

int switch_cmd(const Args &given)
{
    Args args = take_ask_flags(given);
    if (args.size() != 2)
        return complain(kExitUsage, "usage: zrctl switch GROUP NODE");
    const std::string &group = args[0], &node = args[1];
    std::unique_ptr<zr::Store> s;
    if (int rc = open_store(s); rc != 0)
        return rc;
    std::vector<std::string> list;
    std::vector<Place> held;
    if (int rc = places(*s, group, list, held); rc != 0)
        return group_problem(rc, group, *s);
    if (std::find(list.begin(), list.end(), node) == list.end())
        return complain(kExitRefused, "node " + node + " is not in the Nodelist of resource group " + group);
    if (held.size() == 1 && held[0].node == node && held[0].state == ZRHA_RGSTATE_ONLINE) {
        printf("resource group %s is online on node %s already\n", group.c_str(), node.c_str());
        return kExitOk;
    }
    if (!node_up(*s, node))
        return complain(kExitRefused, "no resource group manager runs on node " + node +
                                          " (zrctl node start starts it there)");
    std::vector<Place> elsewhere;
    for (const auto &p : held)
        if (p.node != node)
            elsewhere.push_back(p);
    if (int rc = take_offline(*s, group, elsewhere); rc != 0)
        return rc;
    return report_online(*s, group, node, ask(*s, node, "ONLINE", group, ""));
}

int switch_prop_cmd(const std::string &cmd, const Args &given)
{
    Args args = take_ask_flags(given);
    if (args.size() != 1)
        return complain(kExitUsage, "usage: zrctl " + cmd + " RESOURCE");
    const std::string &r = args[0];
    bool on = cmd == "enable" || cmd == "monitor";
    std::string prop = cmd == "enable" || cmd == "disable" ? "On_off_switch" : "Monitored_switch";
    std::unique_ptr<zr::Store> s;
    if (int rc = open_store(s); rc != 0)
        return rc;
    zr::Object obj;
    std::string why;
    int rc = s->write([&] {
        if (int e = s->object(zr::Kind::Resource, r, obj); e != 0) {
            why = object_problem(e, zr::Kind::Resource, r, *s);
            return e;
        }
        zr::TypeDef def;
        if (int e = s->type_def(obj.type, def, false); e != 0)
            return e;
        Setting set;
        set.name = prop;
        set.text = on ? "ENABLED" : "DISABLED";
        return apply_settings(*s, zr::Kind::Resource, r, &def, {set}, why);
    });
    if (rc != 0)
        return complain(kExitRefused, why.empty() ? std::string(zrha_strerror(rc)) : why);
    std::vector<std::string> list;
    std::vector<Place> held;
    if (int e = places(*s, obj.group, list, held); e != 0)
        return group_problem(e, obj.group, *s);
    std::string tag = cmd;
    for (auto &c : tag)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (const auto &p : held) {
        zr::RequestState state = ask(*s, p.node, tag, obj.group, r);
        if (state != zr::RequestState::Done) {
            if (state == zr::RequestState::Failed)
                complain(kExitRefused, cmd + " of resource " + r + " failed on node " + p.node +
                                           troubles(*s, obj.group, p.node) + " (the system log says why)");
            return kExitRefused;
        }
    }
    printf("resource %s is %s\n", r.c_str(),
           cmd == "enable" ? "enabled" : cmd == "disable" ? "disabled" : on ? "monitored" : "not monitored");
    return kExitOk;
}

int update_where_online(zr::Store &s, const std::string &resource)
{
    zr::Object obj;
    std::vector<std::string> up_on;
    s.read([&] {
        if (int rc = s.object(zr::Kind::Resource, resource, obj); rc != 0)
            return rc;
        std::vector<std::string> list;
        if (int rc = zr::rgm_nodelist(s, obj.group, list); rc != 0)
            return rc;
        for (const auto &n : list) {
            int st = 0;
            if (int rc = zr::rgm_state(s, zr::Kind::Resource, resource, n, st); rc != 0)
                return rc;
            if (st == ZRHA_RSTATE_ONLINE || st == ZRHA_RSTATE_ONLINE_NOT_MONITORED || st == ZRHA_RSTATE_MONITOR_FAILED)
                up_on.push_back(n);
        }
        return 0;
    });
    for (const auto &n : up_on) {
        zr::RequestState state = ask(s, n, "UPDATE", obj.group, resource);
        if (state == zr::RequestState::Failed)
            return complain(kExitRefused, "the change of resource " + resource +
                                              " is stored, but its UPDATE failed on node " + n +
                                              " (the system log says why)");
        if (state != zr::RequestState::Done)
            return kExitRefused;
    }
    return kExitOk;
}

int update_after_change(zr::Store &s, const std::string &resource, const std::vector<Setting> &settings)
{
    zr::TypeDef unused;
    return is_configuration(unused, settings) ? update_where_online(s, resource) : kExitOk;
}

} // namespace zrctl
