// The type registration reader (zrctl type register) and the conversion of
// a person's value into the stored form (zrctl's -p and -x): whatever the
// text, a reason or a definition; a definition's type text parses back to
// the same type and range, and every stored value converts again unchanged.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "zr_props.h"

namespace {

bool same_type(const zr::PropDef &a, const zr::PropDef &b)
{
    return a.type == b.type && a.enums == b.enums && a.has_min == b.has_min && a.has_max == b.has_max &&
           (!a.has_min || a.min == b.min) && (!a.has_max || a.max == b.max);
}

void check(const zr::PropDef &d)
{
    zr::PropDef back;
    back.name = d.name;
    if (!zr::parse_ptype(zr::ptype_text(d), back) || !same_type(d, back))
        abort();
    if (d.has_default) {
        std::string stored, why;
        // A stored value in its person's form converts to itself.
        if (!zr::to_stored(d, zr::to_display(d, d.dflt), stored, why) || stored != d.dflt)
            abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    zr::TypeDef def;
    std::string why;
    if (zr::parse_registration(input, def, why)) {
        for (const auto *list : {&def.rt, &def.resource, &def.extension})
            for (const auto &d : *list)
                check(d);
    }
    // The first line as a type, the rest as a value of it.
    size_t nl = input.find('\n');
    if (nl != std::string::npos) {
        zr::PropDef d;
        d.name = "Port_list";
        if (zr::parse_ptype(input.substr(0, nl), d, why)) {
            std::string stored;
            if (zr::to_stored(d, input.substr(nl + 1), stored, why)) {
                d.has_default = true;
                d.dflt = stored;
                check(d);
            }
        }
    }
    return 0;
}
