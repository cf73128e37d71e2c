/*
 * Holds the platform's property tables and converts property values between user text, stored form
 * and display text. A PropDef drives each conversion: to_stored checks text against its type and
 * range and yields the stored string, and to_display goes the other way. Enums are stored as the
 * index of their name, so the order of a name list is part of the stored data. parse_registration
 * builds a TypeDef from a type's registration text, using parse_ptype for each declared type and
 * to_stored for each given value. The tables are built once, on first use, and stay unchanged
 * after that.
 */
#include "zr_props.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "zr_text.h"

namespace zr {

namespace {

// An enum entry holds its display name, then '/'-separated aliases ("OK/ONLINE").
bool enum_matches(const std::string &entry, const std::string &text)
{
    // Walks the '/'-separated alternatives and compares each without regard to case. An empty
    // alternative is skipped, so the empty first entry of RG_mode matches no text, not even an
    // empty one.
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

// OutOfRange is kept apart from NotNumber because to_stored reports the two differently, and
// ports_in_range rejects the first but passes over the second.
enum class Scan { Ok, NotNumber, OutOfRange };

// A decimal integer, the whole text (strtoll's leading blanks allowed).
Scan scan_int(const std::string &text, int &out)
{
    if (text.empty())
        return Scan::NotNumber;
    // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // make a good number look out of range.
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    // The first test catches text with no digits, the second trailing characters: "12x" stops at
    // the x and is not a number. out is written only on success, so callers keep their old value
    // otherwise.
    if (end == text.c_str() || *end != '\0')
        return Scan::NotNumber;
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return Scan::OutOfRange;
    out = static_cast<int>(v);
    return Scan::Ok;
}

// "(1 to 65535)", "(1 or more)", "(10 or less)".
std::string range_text(bool has_min, long long min, bool has_max, long long max)
{
    // At least one bound must be set; with neither, the last return would print a maximum that
    // does not exist. Callers get here only after a bound was broken, which implies one.
    if (has_min && has_max)
        return "(" + std::to_string(min) + " to " + std::to_string(max) + ")";
    if (has_min)
        return "(" + std::to_string(min) + " or more)";
    return "(" + std::to_string(max) + " or less)";
}

std::string range_text(const PropDef &d) { return range_text(d.has_min, d.min, d.has_max, d.max); }

bool in_range(const PropDef &d, long long v) { return (!d.has_min || v >= d.min) && (!d.has_max || v <= d.max); }

// Every port of a Port_list (port/protocol or host/port/protocol) that is
// a number lies in 1..65535; what is not a number is left to the data
// service's own parser, whose messages name the mistake.
bool ports_in_range(const PropDef &d, const std::string &text, std::string &why)
{
    for (const auto &element : split_list(text)) {
        size_t last = element.rfind('/');
        if (last == std::string::npos)
            continue;
        // For "web/8080/tcp" the last '/' cuts off the protocol, leaving "web/8080", and the first
        // '/' of that cuts off the host, leaving "8080". For "80/tcp" no '/' remains and the whole
        // rest, "80", is the port.
        std::string rest = element.substr(0, last);
        size_t first = rest.find('/');
        std::string port = first == std::string::npos ? rest : rest.substr(first + 1);
        int n = 0;
        Scan sc = scan_int(port, n);
        // A number too large for int comes back as OutOfRange and so falls through to the error,
        // as "0" does with Scan::Ok.
        if (sc == Scan::NotNumber || (sc == Scan::Ok && n >= 1 && n <= 65535))
            continue;
        why = "port " + port + " in value \"" + text + "\" of property " + d.name + " is out of its range " +
              range_text(true, 1, true, 65535);
        return false;
    }
    return true;
}

// "LO..HI" with either side left out, into d's range.
bool parse_range(const std::string &body, PropDef &d, std::string &why)
{
    size_t dots = body.find("..");
    if (dots == std::string::npos) {
        why = "the range [" + body + "] is not written LEAST..GREATEST";
        return false;
    }
    std::string lo = body.substr(0, dots), hi = body.substr(dots + 2);
    // Both bounds are checked before d is changed, so the scans into d.min and d.max further down
    // cannot fail and their results are ignored. An empty side passes here and means no bound.
    for (const auto *bound : {&lo, &hi}) {
        int v = 0;
        if (!bound->empty() && scan_int(*bound, v) != Scan::Ok) {
            why = "the range bound \"" + *bound + "\" is not an integer";
            return false;
        }
    }
    if (lo.empty() && hi.empty()) {
        why = "the range [" + body + "] has no bound";
        return false;
    }
    // For "1.." this gives has_min with min 1 and no maximum; d.max then keeps the 0 that
    // parse_ptype set. The checks that follow may still fail with d already changed, so d is not
    // usable after a false return.
    d.has_min = !lo.empty();
    d.has_max = !hi.empty();
    if (d.has_min)
        scan_int(lo, d.min);
    if (d.has_max)
        scan_int(hi, d.max);
    if (d.has_min && d.has_max && d.min > d.max) {
        why = "the range [" + body + "] is empty";
        return false;
    }
    // For a stringarray the range limits the number of strings, not their values, so d.type must
    // be set before this call.
    if (d.type == PType::StringArray && ((d.has_min && d.min < 0) || (d.has_max && d.max < 0))) {
        why = "a count in the range [" + body + "] is negative";
        return false;
    }
    return true;
}

// Enum names that differ only in case would read back as the first one.
bool enum_names_distinct(const std::vector<std::string> &names, std::string &why)
{
    // to_stored compares names without regard to case and takes the first match, so the second of
    // two such names could never be chosen by name.
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = i + 1; j < names.size(); ++j)
            if (strcasecmp(names[i].c_str(), names[j].c_str()) == 0) {
                why = names[i] == names[j] ? "the enum name " + names[i] + " is given twice"
                                           : "the enum names " + names[i] + " and " + names[j] +
                                                 " differ only in case";
                return false;
            }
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
    // A null dflt means no default, while "" is a default that happens to be empty. dflt must
    // already be in stored form, since it is handed out like a stored value: an index for an enum,
    // "0" or "1" for a boolean.
    if (dflt != nullptr) {
        d.has_default = true;
        d.dflt = dflt;
    }
    return d;
}

} // namespace

// The position of a name is its stored number: group_defs gives RG_state the default "2", which is
// OFFLINE here. Inserting or reordering names would change the meaning of values already stored.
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
    // "OK" and "ONLINE" are both accepted for the first entry and stored as "0", which is shown as
    // "OK". The Status default "1" is OFFLINE.
    static const std::vector<std::string> v = {"OK/ONLINE", "OFFLINE", "FAULTED", "DEGRADED", "UNKNOWN"};
    return v;
}

const std::vector<PropDef> &group_defs()
{
    // The empty entry takes index 0 of RG_mode, so that Failover is 1, the default, and Scalable
    // is 2.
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

// Names are compared with regard to case. The pointer leads into defs, so it lasts only as long as
// that vector lives and is not changed.
const PropDef *find_def(const std::vector<PropDef> &defs, const std::string &name)
{
    for (const auto &d : defs)
        if (d.name == name)
            return &d;
    return nullptr;
}

// Resets the enum names and range of d but leaves its name and default alone. A false return with
// why still empty means the text is no known type at all; parse_registration then words the
// message itself.
bool parse_ptype(const std::string &text, PropDef &d, std::string &why)
{
    why.clear();
    d.enums.clear();
    d.has_min = d.has_max = false;
    d.min = d.max = 0;
    std::string base = text, range;
    bool ranged = false;
    // A text that starts with "enum(" is kept whole, so a range after an enum leaves it ending in
    // ']' and no branch below accepts it.
    if (!text.empty() && text.back() == ']' && text.compare(0, 5, "enum(") != 0) {
        size_t open = text.find('[');
        if (open == std::string::npos)
            return false;
        base = text.substr(0, open);
        range = text.substr(open + 1, text.size() - open - 2);
        // A flag is needed because "int[]" leaves range empty just as plain "int" does, yet must
        // fail in parse_range.
        ranged = true;
    }
    if (base == "int")
        d.type = PType::Int;
    else if (base == "boolean")
        d.type = PType::Boolean;
    else if (base == "string")
        d.type = PType::String;
    else if (base == "stringarray")
        d.type = PType::StringArray;
    else if (base.size() > 6 && base.compare(0, 5, "enum(") == 0 && base.back() == ')') {
        d.type = PType::Enum;
        // Drops the five characters "enum(" and the closing ')': "enum(a|b)" has 9 characters, so
        // 3 are taken, "a|b". The size test above keeps out "enum()", so body is never empty.
        std::string body = base.substr(5, base.size() - 6);
        std::stringstream ss(body);
        std::string name;
        while (std::getline(ss, name, '|')) {
            if (name.empty())
                return false;
            // A '/' would make the rest of the name an alias of it, as the
            // platform writes its own states ("OK/ONLINE"): aliases of one
            // name could be another name, read back as the wrong value.
            if (name.find('/') != std::string::npos) {
                why = "the enum name " + name + " holds a '/'";
                return false;
            }
            d.enums.push_back(name);
        }
        // getline yields no empty last piece after a trailing '|', so "a|" would pass the loop as
        // the single name a; the check of the last character rejects it.
        if (d.enums.empty() || body.back() == '|')
            return false;
        return enum_names_distinct(d.enums, why);
    } else
        return false;
    if (!ranged)
        return true;
    if (d.type != PType::Int && d.type != PType::StringArray) {
        why = "a range is for int and stringarray only";
        return false;
    }
    return parse_range(range, d, why);
}

bool parse_ptype(const std::string &text, PropDef &d)
{
    std::string why;
    return parse_ptype(text, d, why);
}

// Writes the form that parse_ptype reads, such as "int[1..]" for a minimum without a maximum. Enum
// entries are written whole, aliases included.
std::string ptype_text(const PropDef &d)
{
    std::string range;
    if (d.has_min || d.has_max)
        range = "[" + (d.has_min ? std::to_string(d.min) : "") + ".." + (d.has_max ? std::to_string(d.max) : "") + "]";
    switch (d.type) {
    case PType::Int:
        return "int" + range;
    case PType::Boolean:
        return "boolean";
    case PType::String:
        return "string";
    case PType::StringArray:
        return "stringarray" + range;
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
    bool range = false;
    return to_stored(d, text, stored, why, range);
}

// On failure stored is left alone and why says what is wrong. range is true only when the value
// has the right form but lies outside its limits, so callers can tell that from a malformed value.
bool to_stored(const PropDef &d, const std::string &text, std::string &stored, std::string &why, bool &range)
{
    range = false;
    int n = 0;
    switch (d.type) {
    case PType::Int:
        switch (scan_int(text, n)) {
        case Scan::NotNumber:
            why = "value \"" + text + "\" of property " + d.name + " is not an integer";
            return false;
        case Scan::OutOfRange:
            why = "value \"" + text + "\" of property " + d.name + " is out of its range " +
                  range_text(true, INT_MIN, true, INT_MAX);
            range = true;
            return false;
        case Scan::Ok:
            break;
        }
        if (!in_range(d, n)) {
            why = "value \"" + text + "\" of property " + d.name + " is out of its range " + range_text(d);
            range = true;
            return false;
        }
        // Written back from the number, so that spellings such as "+5" and "007" are stored as "5"
        // and "7".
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
        // Names are tried before indexes. With the names 1 and 0 in that order, the text "1"
        // matches the first name and is stored as "0", so text that is already in stored form must
        // not be passed through here again.
        for (size_t i = 0; i < d.enums.size(); ++i)
            if (enum_matches(d.enums[i], text)) {
                stored = std::to_string(i);
                return true;
            }
        if (parse_int(text, n) && n >= 0 && static_cast<size_t>(n) < d.enums.size()) {
            stored = std::to_string(n);
            return true;
        }
        // Cutting the four characters "enum" off the type text leaves the list in parentheses, as
        // in "(DISABLED|ENABLED)".
        why = "value \"" + text + "\" of property " + d.name + " is not one of " + ptype_text(d).substr(4);
        return false;
    case PType::String:
        stored = text;
        return true;
    case PType::StringArray: {
        // Empty text counts as no strings, so a minimum of 1 rejects it, while "a,,b" counts as
        // three.
        size_t count = split_list(text).size();
        if (!in_range(d, static_cast<long long>(count))) {
            why = "value \"" + text + "\" of property " + d.name + " has " + std::to_string(count) +
                  (count == 1 ? " string" : " strings") + ", out of its range " + range_text(d);
            range = true;
            return false;
        }
        // The port check hangs on the property's name alone, so it applies to a Port_list that any
        // type declares as a stringarray.
        if (d.name == "Port_list" && !ports_in_range(d, text, why)) {
            range = true;
            return false;
        }
        stored = text;
        return true;
    }
    }
    return false;
}

std::string to_display(const PropDef &d, const std::string &stored)
{
    switch (d.type) {
    case PType::Boolean:
        // Any stored text other than "0" shows as TRUE, the empty string included.
        return stored == "0" ? "FALSE" : "TRUE";
    case PType::Enum: {
        int n = 0;
        if (parse_int(stored, n) && n >= 0 && static_cast<size_t>(n) < d.enums.size()) {
            std::string name = enum_display(d.enums[n]);
            // An entry without a display name, such as index 0 of RG_mode, is shown as its number,
            // as is an index outside the list.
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

bool parse_int(const std::string &text, int &out) { return scan_int(text, out) == Scan::Ok; }

bool stored_int(const std::string &stored, int &out) { return scan_int(stored, out) == Scan::Ok; }

// Empty text gives no elements, but empty parts between or after commas are kept: "a," gives "a"
// and "". Blanks are not trimmed.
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

// Reverses split_list, except that a list of one empty string joins to "" and splits back to no
// elements.
std::string join_list(const std::vector<std::string> &v)
{
    std::string s;
    for (size_t i = 0; i < v.size(); ++i)
        s += (i ? "," : "") + v[i];
    return s;
}

// Reads one declaration per line: "type NAME" once, anywhere in the text, and "rt", "resource" or
// "extension" followed by a name, a property type and an optional value. The first mistake ends
// the parse with its line number in why, and out then holds only what was read before it.
bool parse_registration(const std::string &text, TypeDef &out, std::string &why)
{
    out = TypeDef();
    std::stringstream in(text);
    std::string line;
    int lineno = 0;
    auto bad = [&](const std::string &reason) {
        // The right side is built in full before why is assigned, so reason may refer to why
        // itself, as it does when a bad value is reported.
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
        // The property type is a single blank-delimited word, so an enum list cannot hold blanks;
        // what follows the word belongs to the value.
        ls >> type;
        if (name.empty() || type.empty())
            return bad(kw + " needs a name and a type");
        std::string rest;
        std::getline(ls, rest);
        rest = trim(rest);
        // Taken before the quotes are removed, so that "" in quotes counts as a given empty value
        // and nothing at all as no value. The size test below keeps a lone quote character from
        // being taken for a pair.
        bool given = !rest.empty();
        if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
            rest = rest.substr(1, rest.size() - 2);
        PropDef d;
        d.name = name;
        if (!parse_ptype(type, d, why))
            return bad(why.empty() ? "unknown property type \"" + type + "\"" : "property " + name + ": " + why);
        std::string stored;
        // The value is checked against the type and range just parsed, so a default outside its
        // own range makes the whole registration fail.
        if (given && !to_stored(d, rest, stored, why))
            return bad(why);
        std::vector<PropDef> &list = kw == "rt" ? out.rt : kw == "resource" ? out.resource : out.extension;
        // Names need to be unique only within their own section; the same name may appear under
        // both rt and extension.
        if (find_def(list, name) != nullptr)
            return bad("property " + name + " declared twice");
        if (kw == "rt") {
            // An rt line carries the type's own value and not a default for others. The three
            // vectors run in parallel by index, so they must grow together; rt_set tells a value
            // that was not given from one given as empty.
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
