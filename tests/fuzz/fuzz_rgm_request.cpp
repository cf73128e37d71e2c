// A request for a node's resource group manager, as zrgmd takes it from
// the store when its socket wakes it: tag, group and resource of any text
// (NUL-separated in the input), carried out against a small cluster whose
// type has no methods, so that nothing runs but the manager itself.
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include "fuzz_support.h"
#include "zr_store_config.h"
#include "zr_store.h"
#include "zrgmd_engine.h"

namespace {

std::unique_ptr<zr::Store> g_store;
std::unique_ptr<rgm::Engine> g_engine;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zrfuzz::make_root({"cluster create zrf", "node add %h 1", "node add nodeb 2", "type register %r/plain.reg",
                       "group create rg -p Nodelist=%h,nodeb", "resource create r -g rg -t TEST.plain",
                       "group create rg2", "resource create r2 -g rg2 -t TEST.plain -p Retry_count=0"},
                      {{"plain.reg", "type TEST.plain\nresource Retry_count int[0..] 2\nextension Level int 1\n"}});
    if (zr::open_store(false, g_store) != 0)
        abort();
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    g_engine = std::make_unique<rgm::Engine>(*g_store, host, [] {}, [] { return false; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> w = zrfuzz::words(data, size);
    if (w.size() > 3)
        return -1;
    w.resize(3);
    zr::Request req;
    req.id = 1;
    req.tag = w[0];
    req.group = w[1];
    req.resource = w[2];
    req.state = "taken";
    rgm::Result r = g_engine->carry_out(req);
    if (r == rgm::Result::Aborted)
        abort(); // nothing asks this engine to stop
    return 0;
}
