// Port_list elements (port/protocol, host/port/protocol), host names and
// Confdir_list values, as the library parses them. The resolver is the
// stub of fuzz_support.cpp, so a host costs no lookup. The input's first
// byte picks the list's required flag; the rest is the value, cut at ','.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zrds.h"

namespace {

void free_entries(zrds_port_entry_t *entries, size_t count)
{
    if (entries == nullptr)
        return;
    for (size_t i = 0; i < count; ++i)
        free(entries[i].host_ip);
    free(entries);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int required = data[0] & 1;
    std::string value = zrfuzz::text(data + 1, size - 1);

    // The value as the library splits a list (Confdir_list, Port_list).
    std::string opt = "Confdir_list=" + value;
    char a0[] = "cvn_update", a1[] = "-R", a2[] = "r", a3[] = "-T", a4[] = "ORNX.cvn", a5[] = "-G", a6[] = "rg";
    char *argv[] = {a0, a1, a2, a3, a4, a5, a6, nullptr};
    zrds_ptable_t *t = nullptr;
    if (zrds_init_ptable(7, argv, &t) != 0)
        abort();
    t->r_info = static_cast<zrds_r_info_t *>(calloc(1, sizeof(zrds_r_info_t)));
    t->r_info->extprop = static_cast<zrds_extprop_t *>(calloc(1, sizeof(zrds_extprop_t)));
    if (zrds_process_common_extprop(opt.c_str(), &t->r_info->extprop) != 0)
        abort();
    const zrha_str_array_t *l = t->r_info->extprop->confdir_list;
    if ((l == nullptr) != value.empty())
        abort();
    size_t joined = 0;
    for (uint32_t i = 0; l != nullptr && i < l->count; ++i)
        joined += strlen(l->values[i]) + 1;
    if (l != nullptr && joined != value.size() + 1) // the strings and their commas are the value
        abort();
    zrds_free_ptable(t);

    // Port_list through the parser, its entries checked.
    std::vector<std::string> strings;
    size_t pos = 0;
    for (;;) {
        size_t comma = value.find(',', pos);
        strings.push_back(value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    std::vector<char *> ptrs;
    for (auto &s : strings)
        ptrs.push_back(s.data());
    zrha_str_array_t list{static_cast<uint32_t>(ptrs.size()), 0, ptrs.data()};
    std::vector<zrds_port_entry_t> entries(ptrs.size());
    int code = 0;
    char *err = nullptr;
    int rc = zrds_parse_port_list(&list, required, zrds_proto_names, &code, &err, entries.data());
    if (rc == 0)
        for (const auto &e : entries)
            if (e.port < 1 || (e.proto != 6 && e.proto != 17) || (e.has_host != 0) != (e.host_ip != nullptr))
                abort();
    free(err);
    for (auto &e : entries)
        free(e.host_ip);
    zrds_port_entry_t *made = nullptr;
    (void)zrds_process_r_sys_prop_port_list(&list, value.c_str(), required, &made);
    free_entries(made, ptrs.size());

    // The value as one host.
    uint32_t ip = 0;
    (void)zrds_dotted_decimal_to_hostip(value.c_str(), &ip);
    return 0;
}
