// An instance's config/ostrel.conf as the secure-port reader reads it for
// its Security directive: any bytes, any line length.
#include <cstdlib>

#include "fuzz_support.h"
#include "zrds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static zrfuzz::MemFile file;
    file.replace(data, size);
    int32_t secure = 0;
    int rc = zrds_qv_is_secure(file.path(), &secure);
    if (rc != 0 || (secure != 0 && secure != 1))
        abort();
    return 0;
}
