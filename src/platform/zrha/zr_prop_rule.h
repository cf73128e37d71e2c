// zr_prop_rule.h - which definition and which value a property of an
// object has: the one rule that libzrha, zrctl and zrgmd read by.
//
// Definition: a type's own property from the type; an extension property
// from the resource's type; a group property from the platform's group
// properties. A resource's system property comes from its type when the
// type defines it (a type may give its resources' system properties their
// own defaults), except that the platform keeps its own definition of a
// property that it keeps itself (read-only) or keeps per node, and of one
// the type does not define.
// Value: the stored value, else the definition's default.
#ifndef ZR_PROP_RULE_H
#define ZR_PROP_RULE_H

#include <string>

#include "zr_props.h"
#include "zr_store.h"

namespace zr {

// The definition of the object's property, or nullptr when it has none;
// type is the object's type (nullptr: not known).
const PropDef *property_definition(Kind kind, const TypeDef *type, bool ext, const std::string &name);

// The property's value in stored form (in a transaction): the stored one
// (on node, for a property kept per node), else def's default; found is
// false when there is neither.
int property_value(Store &s, Kind kind, const std::string &object, const PropDef &def, Scope scope,
                   const std::string &node, std::string &out, bool &found);

} // namespace zr

#endif // ZR_PROP_RULE_H
