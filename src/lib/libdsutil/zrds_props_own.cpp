// zrds_props_own.cpp - what the property module allocated for record
// fields (override texts and lists, parsed port entries), so that the
// release operations free it while values of an HA API handle stay alone.
#include "zrds_props_internal.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>

namespace zrds_props {

namespace {

// Field address -> how to free what it holds. Ordered, so that a record's
// fields are one range of keys.
std::map<std::uintptr_t, std::function<void()>> &owned()
{
    static std::map<std::uintptr_t, std::function<void()>> m;
    return m;
}

} // namespace

void own_field(void *field, std::function<void()> release)
{
    auto key = reinterpret_cast<std::uintptr_t>(field);
    auto &m = owned();
    auto it = m.find(key);
    if (it != m.end()) {
        auto previous = std::move(it->second);
        m.erase(it);
        previous();
    }
    m.emplace(key, std::move(release));
}

void release_owned(const void *rec, std::size_t size)
{
    if (rec == nullptr)
        return;
    auto lo = reinterpret_cast<std::uintptr_t>(rec);
    auto &m = owned();
    auto it = m.lower_bound(lo);
    while (it != m.end() && it->first < lo + size) {
        auto release = std::move(it->second);
        it = m.erase(it);
        release();
    }
}

void free_port_entries(zrds_port_entry_t *entries, std::size_t count)
{
    if (entries == nullptr)
        return;
    for (std::size_t i = 0; i < count; i++)
        free(entries[i].host_ip);
    free(entries);
}

} // namespace zrds_props
