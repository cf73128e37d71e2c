/*
 * Picks the definition that governs a property, then reads the value through it, so a default set
 * by the resource's type applies where nothing is stored.
 */
#include "zr_prop_rule.h"

namespace zr {

const PropDef *property_definition(Kind kind, const TypeDef *type, bool ext, const std::string &name)
{
    if (ext)
        return type != nullptr ? find_def(type->extension, name) : nullptr;
    if (kind == Kind::Type)
        return type != nullptr ? find_def(type->rt, name) : nullptr;
    if (kind == Kind::Group)
        return find_def(group_defs(), name);
    const PropDef *own = find_def(resource_defs(), name);
    const PropDef *typed = type != nullptr ? find_def(type->resource, name) : nullptr;
    // The type's definition wins only over a platform one that is neither read-only nor per node.
    // When the platform has none, typed is the answer, even if null.
    if (own != nullptr && (own->readonly || own->per_node || typed == nullptr))
        return own;
    return typed;
}

int property_value(Store &s, Kind kind, const std::string &object, const PropDef &def, Scope scope,
                   const std::string &node, std::string &out, bool &found)
{
    if (int rc = s.value(kind, object, scope, def.name, node, out, found); rc != 0 || found)
        return rc;
    if (def.has_default) {
        out = def.dflt;
        found = true;
    }
    return 0;
}

} // namespace zr
