// The method command line's overrides (-r, -x, -g name=value) laid over a
// property table, and the extension lookup over a whole command line. Each
// NUL-separated word of the input is one option: its first byte picks -r,
// -x or -g (or a lookup type code), the rest is the option's text.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zrds.h"
#include "zrtest_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words = zrfuzz::words(data, size);
    if (words.size() > 64)
        return -1;
    std::vector<std::string> line = {"cvn_update", "-R", "r", "-T", "ORNX.cvn", "-G", "rg", "-u"};
    for (const auto &w : words) {
        if (w.empty())
            continue;
        const char opt = "rxg"[static_cast<unsigned char>(w[0]) % 3];
        line.push_back(std::string("-") + opt);
        line.push_back(w.substr(1));
    }
    zrtest::Argv args(line);
    int argc = args.argc();
    char **argv = args.argv();

    zrds_ptable_t *t = nullptr;
    if (zrds_init_ptable(argc, argv, &t) != 0)
        return 0;
    t->r_info = static_cast<zrds_r_info_t *>(calloc(1, sizeof(zrds_r_info_t)));
    t->r_info->sysdef = static_cast<zrds_sysdef_prop_t *>(calloc(1, sizeof(zrds_sysdef_prop_t)));
    t->r_info->extprop = static_cast<zrds_extprop_t *>(calloc(1, sizeof(zrds_extprop_t)));
    t->rg_info = static_cast<zrds_rg_info_t *>(calloc(1, sizeof(zrds_rg_info_t)));
    for (size_t i = 8; i + 1 < line.size(); i += 2) {
        const char *text = argv[i + 1];
        int rc = 0;
        switch (line[i][1]) {
        case 'r':
            rc = zrds_process_sysdef_prop(text, &t->r_info->sysdef);
            break;
        case 'x':
            rc = zrds_process_common_extprop(text, &t->r_info->extprop);
            break;
        default:
            rc = zrds_process_rg_prop(text, &t->rg_info);
            break;
        }
        if (rc != 0)
            break;
    }
    // A parsed Port_list has one entry per element.
    const zrds_sysdef_prop_t *sp = t->r_info->sysdef;
    if (sp->port_entries != nullptr && (sp->port_list == nullptr || sp->port_list->count == 0))
        abort();

    // Look every -x name up again on the whole line, with each type code.
    for (size_t i = 8; i + 1 < line.size(); i += 2) {
        if (line[i] != "-x")
            continue;
        std::string name = line[i + 1].substr(0, line[i + 1].find('='));
        for (int type = 0; type <= 5; ++type) {
            zrha_extprop_value_t *v = nullptr;
            int rc = zrds_get_ext_prop_from_args(argc, argv, name.c_str(), type, &v);
            if ((rc == 0) != (v != nullptr))
                abort();
            zrds_free_ext_prop(v);
        }
    }
    zrds_free_ptable(t);
    return 0;
}
