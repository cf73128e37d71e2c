// The mount table as the storage check reads it: a resource that depends on
// a storage resource (ORNX.Mountkeeper) of its group with three mount
// points, checked against a table of any bytes.
#include <cstdlib>

#include "fuzz_support.h"
#include "zrds.h"

namespace {

zrds_ptable_t *g_table = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zrfuzz::make_root({"cluster create zrf", "node add %h 1", "type register ORNX.Mountkeeper",
                       "type register ORNX.cvn", "group create rg -p Nodelist=%h",
                       "resource create st -g rg -t ORNX.Mountkeeper -x FilesystemMountPoints=/,/srv/data,/mnt/a",
                       "resource create web -g rg -t ORNX.cvn -p Port_list=80/tcp -x Confdir_list=/c "
                       "-p Resource_dependencies=st"});
    static char a0[] = "cvn_validate", a1[] = "-R", a2[] = "web", a3[] = "-T", a4[] = "ORNX.cvn", a5[] = "-G",
                a6[] = "rg";
    static char *argv[] = {a0, a1, a2, a3, a4, a5, a6, nullptr};
    if (zrds_initialize(7, argv, &g_table) != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static zrfuzz::MemFile file;
    file.replace(data, size);
    zrds_mtkp_set_table(file.path());
    int outcome = -1;
    int rc = zrds_mtkp_check(g_table, &outcome);
    if (rc == 0 && (outcome < ZRDS_MTKP_NONE || outcome > ZRDS_MTKP_ONLINE_LOCAL))
        abort();
    return 0;
}
