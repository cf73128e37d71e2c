#include "zr_props.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

namespace zr {

namespace {

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// An enum entry holds its display name, then '/'-separated aliases ("OK/ONLINE").
bool enum_matches(const std::string &entry, const std::string &text)
{
    size_t pos = 0;
    while (pos <= entry.size()) {
        size_t slash = entry.find('/', pos);
        std::string alt = entry.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (!alt.empty() && strcasecmp(alt.c_str(), text.c_str()) == 0)
            return true;
        if (slash == std::string::npos)
            break;
        pos = slash + 1;
    }
    return false;
}

std::string enum_display(const std::string &entry) { return entry.substr(0, entry.find('/')); }

bool parse_int(const std::string &text, long &out)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return false;
    out = v;
    return true;
}

PropDef def(const char *name, PType type, const char *dflt, bool per_node = false, bool readonly = false,
            std::vector<std::string> enums = {})
{
    PropDef d;
    d.name = name;
    d.type = type;
    d.enums = std::move(enums);
    d.per_node = per_node;
    d.readonly = readonly;
    if (dflt != nullptr) {
        d.has_default = true;
        d.dflt = dflt;
    }
    return d;
}

} // namespace

const std::vector<std::string> &rg_state_names()
{
    static const std::vector<std::string> v = {"UNMANAGED", "ONLINE", "OFFLINE", "PENDING_ONLINE",
                                               "PENDING_OFFLINE", "ERROR_STOP_FAILED", "ONLINE_FAULTED"};
    return v;
}

const std::vector<std::string> &r_state_names()
{
    static const std::vector<std::string> v = {"ONLINE",      "OFFLINE",  "START_FAILED",
                                               "STOP_FAILED", "MONITOR_FAILED", "ONLINE_NOT_MONITORED",
                                               "STARTING",    "STOPPING"};
    return v;
}

const std::vector<std::string> &status_names()
{
    static const std::vector<std::string> v = {"OK/ONLINE", "OFFLINE", "FAULTED", "DEGRADED", "UNKNOWN"};
    return v;
}

const std::vector<PropDef> &group_defs()
{
    static const std::vector<PropDef> v = {
        def("Nodelist", PType::StringArray, ""),
        def("Maximum_primaries", PType::Int, "1"),
        def("Desired_primaries", PType::Int, "1"),
        def("Global_resources_used", PType::StringArray, ""),
        def("Resource_list", PType::StringArray, "", false, true),
        def("RG_mode", PType::Enum, "1", false, false, {"", "Failover", "Scalable"}),
        def("Implicit_network_dependencies", PType::Boolean, "1"),
        def("Pathprefix", PType::String, ""),
        def("RG_description", PType::String, ""),
        def("RG_dependencies", PType::StringArray, ""),
        def("Failback", PType::Boolean, "0"),
        def("Pingpong_interval", PType::Int, "3600"),
        def("Auto_start_on_new_cluster", PType::Boolean, "1"),
        def("RG_state", PType::Enum, "2", true, false, rg_state_names()),
    };
    return v;
}

const std::vector<PropDef> &resource_defs()
{
    static const std::vector<std::string> sw = {"DISABLED", "ENABLED"};
    static const std::vector<PropDef> v = {
        def("Type", PType::String, "", false, true),
        def("Group", PType::String, "", false, true),
        def("Type_version", PType::String, ""),
        def("R_description", PType::String, ""),
        def("On_off_switch", PType::Enum, "1", false, false, sw),
        def("Monitored_switch", PType::Enum, "1", false, false, sw),
        def("Resource_dependencies", PType::StringArray, ""),
        def("Resource_dependencies_weak", PType::StringArray, ""),
        def("Status", PType::Enum, "1", true, false, status_names()),
        def("Status_msg", PType::String, "", true),
        def("Resource_state", PType::Enum, "1", true, false, r_state_names()),
    };
    return v;
}

const PropDef *find_def(const std::vector<PropDef> &defs, const std::string &name)
{
    for (const auto &d : defs)
        if (d.name == name)
            return &d;
    return nullptr;
}

bool parse_ptype(const std::string &text, PropDef &d)
{
    d.enums.clear();
    if (text == "int")
        d.type = PType::Int;
    else if (text == "boolean")
        d.type = PType::Boolean;
    else if (text == "string")
        d.type = PType::String;
    else if (text == "stringarray")
        d.type = PType::StringArray;
    else if (text.size() > 6 && text.compare(0, 5, "enum(") == 0 && text.back() == ')') {
        d.type = PType::Enum;
        std::string body = text.substr(5, text.size() - 6);
        std::stringstream ss(body);
        std::string name;
        while (std::getline(ss, name, '|')) {
            if (name.empty())
                return false;
            d.enums.push_back(name);
        }
        return !d.enums.empty();
    } else
        return false;
    return true;
}

std::string ptype_text(const PropDef &d)
{
    switch (d.type) {
    case PType::Int:
        return "int";
    case PType::Boolean:
        return "boolean";
    case PType::String:
        return "string";
    case PType::StringArray:
        return "stringarray";
    case PType::Enum: {
        std::string s = "enum(";
        for (size_t i = 0; i < d.enums.size(); ++i)
            s += (i ? "|" : "") + d.enums[i];
        return s + ")";
    }
    }
    return "string";
}

bool to_stored(const PropDef &d, const std::string &text, std::string &stored, std::string &why)
{
    long n = 0;
    switch (d.type) {
    case PType::Int:
        if (!parse_int(text, n)) {
            why = "value \"" + text + "\" of property " + d.name + " is not an integer";
            return false;
        }
        stored = std::to_string(n);
        return true;
    case PType::Boolean:
        if (strcasecmp(text.c_str(), "TRUE") == 0 || text == "1") {
            stored = "1";
            return true;
        }
        if (strcasecmp(text.c_str(), "FALSE") == 0 || text == "0") {
            stored = "0";
            return true;
        }
        why = "value \"" + text + "\" of property " + d.name + " is not TRUE or FALSE";
        return false;
    case PType::Enum:
        for (size_t i = 0; i < d.enums.size(); ++i)
            if (enum_matches(d.enums[i], text)) {
                stored = std::to_string(i);
                return true;
            }
        if (parse_int(text, n) && n >= 0 && static_cast<size_t>(n) < d.enums.size()) {
            stored = std::to_string(n);
            return true;
        }
        why = "value \"" + text + "\" of property " + d.name + " is not one of " + ptype_text(d).substr(4);
        return false;
    case PType::String:
    case PType::StringArray:
        stored = text;
        return true;
    }
    return false;
}

std::string to_display(const PropDef &d, const std::string &stored)
{
    switch (d.type) {
    case PType::Boolean:
        return stored == "0" ? "FALSE" : "TRUE";
    case PType::Enum: {
        long n = 0;
        if (parse_int(stored, n) && n >= 0 && static_cast<size_t>(n) < d.enums.size()) {
            std::string name = enum_display(d.enums[n]);
            if (!name.empty())
                return name;
        }
        return stored;
    }
    case PType::Int:
    case PType::String:
    case PType::StringArray:
        return stored;
    }
    return stored;
}

std::vector<std::string> split_list(const std::string &s)
{
    std::vector<std::string> out;
    if (s.empty())
        return out;
    size_t pos = 0;
    for (;;) {
        size_t comma = s.find(',', pos);
        if (comma == std::string::npos) {
            out.push_back(s.substr(pos));
            return out;
        }
        out.push_back(s.substr(pos, comma - pos));
        pos = comma + 1;
    }
}

std::string join_list(const std::vector<std::string> &v)
{
    std::string s;
    for (size_t i = 0; i < v.size(); ++i)
        s += (i ? "," : "") + v[i];
    return s;
}

bool parse_registration(const std::string &text, TypeDef &out, std::string &why)
{
    out = TypeDef();
    std::stringstream in(text);
    std::string line;
    int lineno = 0;
    auto bad = [&](const std::string &reason) {
        why = "line " + std::to_string(lineno) + ": " + reason;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineno;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        std::stringstream ls(t);
        std::string kw, name, type;
        ls >> kw >> name;
        if (kw == "type") {
            if (name.empty())
                return bad("type without a name");
            if (!out.name.empty())
                return bad("a second type line");
            out.name = name;
            continue;
        }
        if (kw != "rt" && kw != "resource" && kw != "extension")
            return bad("unknown keyword \"" + kw + "\"");
        ls >> type;
        if (name.empty() || type.empty())
            return bad(kw + " needs a name and a type");
        std::string rest;
        std::getline(ls, rest);
        rest = trim(rest);
        bool given = !rest.empty();
        if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
            rest = rest.substr(1, rest.size() - 2);
        PropDef d;
        d.name = name;
        if (!parse_ptype(type, d))
            return bad("unknown property type \"" + type + "\"");
        std::string stored;
        if (given && !to_stored(d, rest, stored, why))
            return bad(why);
        std::vector<PropDef> &list = kw == "rt" ? out.rt : kw == "resource" ? out.resource : out.extension;
        if (find_def(list, name) != nullptr)
            return bad("property " + name + " declared twice");
        if (kw == "rt") {
            out.rt.push_back(d);
            out.rt_values.push_back(stored);
            out.rt_set.push_back(given);
            continue;
        }
        d.has_default = given;
        d.dflt = stored;
        list.push_back(d);
    }
    if (out.name.empty()) {
        lineno = 0;
        return bad("no type line");
    }
    return true;
}

} // namespace zr
