// Loads the etcd client module only when the settings name etcd.
#include <dlfcn.h>
#include <libgen.h>

#include <mutex>

#include "zr_kv.h"
#include "zr_store_config.h"
#include "zrha.h"

namespace zr {

namespace {

using OpenFn = int (*)(const StoreConfig *, Kv **, std::string *);

#ifdef ZR_ZRHA_IN_PROGRAM
// A program that carries libzrha's objects finds the module where libzrha
// is installed: through its own run path (the build's or an installed
// root's library folder), else in the library folder of the installation.
void *load_module(std::string &path)
{
    path = kEtcdModule;
    if (void *h = dlopen(kEtcdModule, RTLD_NOW | RTLD_LOCAL); h != nullptr)
        return h;
    path = std::string(ZR_ZRHA_LIBDIR) + "/" + kEtcdModule;
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}
#else
// The module's path: the folder libzrha itself was loaded from.
std::string module_path()
{
    Dl_info info {};
    if (dladdr(reinterpret_cast<void *>(&open_etcd_kv), &info) == 0 || info.dli_fname == nullptr)
        return kEtcdModule;
    std::string self = info.dli_fname;
    size_t slash = self.rfind('/');
    return slash == std::string::npos ? kEtcdModule : self.substr(0, slash + 1) + kEtcdModule;
}

void *load_module(std::string &path)
{
    path = module_path();
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}
#endif

} // namespace

int open_etcd_kv(const StoreConfig &cfg, std::unique_ptr<Kv> &out, std::string &why)
{
    static std::mutex mu;
    static OpenFn open_fn = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (open_fn == nullptr) {
            std::string path;
            // Kept loaded for the process's life: connections may outlive any one store.
            void *h = load_module(path);
            if (h == nullptr) {
                const char *e = dlerror();
                why = "cannot load the etcd client " + path + ": " + (e != nullptr ? e : "unknown error");
                return ZRHA_ERR_CLUSTER;
            }
            open_fn = reinterpret_cast<OpenFn>(dlsym(h, kEtcdOpenSymbol));
            if (open_fn == nullptr) {
                why = "the etcd client " + path + " lacks " + kEtcdOpenSymbol;
                return ZRHA_ERR_CLUSTER;
            }
        }
    }
    Kv *kv = nullptr;
    int rc = open_fn(&cfg, &kv, &why);
    if (rc != 0)
        return rc;
    out.reset(kv);
    return 0;
}

} // namespace zr
