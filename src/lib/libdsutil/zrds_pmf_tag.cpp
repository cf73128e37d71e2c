/*
 * Splits a process-monitor tag into its group and resource names. strtok_r cuts its input in
 * place, so each call works on a copy, which a process-wide list then keeps so that the returned
 * pointers stay valid. The list grows with each parsed tag and has no lock, so calls must not
 * overlap.
 */
#include "zrds_pmf_tag.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The copies that parsed names point into; kept until the process ends.
std::vector<std::unique_ptr<char[]>> &tag_copies()
{
    static std::vector<std::unique_ptr<char[]>> copies;
    return copies;
}

} // namespace

int zrds_pmf_parse_tag(const char *tag, char **rgname, char **rname)
{
    if (rgname != nullptr)
        *rgname = nullptr;
    if (rname != nullptr)
        *rname = nullptr;
    if (tag == nullptr || rgname == nullptr || rname == nullptr) {
        zrds_internal_error("Failed to parse the tag: NULL argument passed");
        return -1;
    }

    size_t len = strlen(tag);
    std::unique_ptr<char[]> copy;
    try {
        copy = std::make_unique<char[]>(len + 1);
        // Makes room now, inside the try, so that the push_back below cannot throw.
        tag_copies().reserve(tag_copies().size() + 1);
    } catch (const std::bad_alloc &) {
        zrds_syslog(LOG_ERR, "Out of memory.");
        return -1;
    }
    memcpy(copy.get(), tag, len + 1);
    // Stays valid after the move, which hands over the same array.
    char *text = copy.get();
    tag_copies().push_back(std::move(copy));

    const char sep[] = {ZRDS_PMF_TAG_SEP, '\0'};
    char *save = nullptr;
    *rgname = strtok_r(text, sep, &save);
    // From "rg1,rs1,2.svc" come "rg1" and "rs1"; the rest is not looked at. A tag of "," ends
    // here.
    if (*rgname == nullptr) {
        zrds_internal_error("Invalid tag %s: Resource group name is Null", text);
        return -1;
    }
    *rname = strtok_r(nullptr, sep, &save);
    if (*rname == nullptr) {
        zrds_internal_error("Invalid tag %s: Resource name is Null", text);
        return -1;
    }
    return 0;
}
