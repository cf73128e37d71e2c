// zr_props.h - typed properties of the cluster store: their definitions,
// the registration file of a resource type, and the forms of a value.
//
// Stored form of a value (what the store keeps as text):
//   int, boolean, enum: decimal text (boolean 0/1, enum its index);
//   string: the text; stringarray: the strings joined by ','.
// A person's form (zrctl, registration defaults): int as decimal; boolean
// TRUE/FALSE (any case, or 1/0); enum a name (any case) or its index;
// string as is; stringarray comma-separated ("" is the empty list).
#ifndef ZR_PROPS_H
#define ZR_PROPS_H

#include <string>
#include <vector>

namespace zr {

enum class PType { Int, Boolean, String, StringArray, Enum };

struct PropDef {
    std::string name;
    PType type = PType::String;
    std::vector<std::string> enums; // an enum's names; the index is the value
    bool has_default = false;
    std::string dflt;               // stored form
    bool per_node = false;          // one value per node
    bool readonly = false;          // kept by the platform (Type, Group, Resource_list)
    // int: the least and greatest value; stringarray: the least and
    // greatest number of strings. Without a bound, what an int holds.
    bool has_min = false;
    bool has_max = false;
    int min = 0;
    int max = 0;
};

// A resource type as registered.
struct TypeDef {
    std::string name;
    std::vector<PropDef> rt;        // the type's own properties, with their values
    std::vector<std::string> rt_values; // stored form, parallel to rt ("" when none given)
    std::vector<bool> rt_set;       // whether a value was given, parallel to rt
    std::vector<PropDef> resource;  // system properties of its resources
    std::vector<PropDef> extension; // extension properties of its resources
};

// "int", "boolean", "string", "stringarray", "enum(A|B|C)" into def.type/enums;
// "int[MIN..MAX]" and "stringarray[LEAST..GREATEST]" also give a range
// (either bound may be left out: "int[1..]"). false with the reason in why.
bool parse_ptype(const std::string &text, PropDef &def, std::string &why);
bool parse_ptype(const std::string &text, PropDef &def);
std::string ptype_text(const PropDef &def);

// A person's form into the stored form; false with the reason in why: a
// value of the wrong type, out of its range, or (Port_list) a port out of
// 1..65535.
bool to_stored(const PropDef &def, const std::string &text, std::string &stored, std::string &why);
// The same; range tells a value of its type's form that lies outside the
// range (refused) from one that is not of the type at all (a mistake).
bool to_stored(const PropDef &def, const std::string &text, std::string &stored, std::string &why, bool &range);
// The stored form for a person (enum names, TRUE/FALSE).
std::string to_display(const PropDef &def, const std::string &stored);

// A decimal int, the whole text: false when it is not one or does not fit.
bool parse_int(const std::string &text, int &out);
// The stored form of an int, boolean or enum as an int: false when it does
// not fit an int (a store not written through the platform).
bool stored_int(const std::string &stored, int &out);

// Comma-separated strings; "" gives no string, empty strings between commas stay.
std::vector<std::string> split_list(const std::string &s);
std::string join_list(const std::vector<std::string> &v);

// Parses a registration file's text; false with "line N: reason" in why.
bool parse_registration(const std::string &text, TypeDef &out, std::string &why);

// Properties every group has, and every resource has whatever its type.
const std::vector<PropDef> &group_defs();
const std::vector<PropDef> &resource_defs();
const PropDef *find_def(const std::vector<PropDef> &defs, const std::string &name);

// The enum names of the states and status codes.
const std::vector<std::string> &rg_state_names();
const std::vector<std::string> &r_state_names();
const std::vector<std::string> &status_names();

} // namespace zr

#endif // ZR_PROPS_H
