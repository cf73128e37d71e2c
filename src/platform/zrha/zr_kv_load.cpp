// Loads the etcd client module only when the settings name etcd.
#include <dlfcn.h>
#include <libgen.h>
#include <limits.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "zr_kv.h"
#include "zr_store_config.h"
#include "zrha.h"

namespace zr {

namespace {

using OpenFn = int (*)(const StoreConfig *, Kv **, std::string *);

#ifdef ZR_ZRHA_IN_PROGRAM
// A program that carries libzrha's objects has no run path; it finds the
// module where libzrha is installed: the library folder of the root it was
// installed into (it lies in usr/cluster/bin or opt/ORNX/<type>/bin of
// that root), else the installation's library folder, else the build's.
std::string module_path()
{
    std::vector<std::string> places;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir = dirname(self);
        for (const char *up : {"/../../../", "/../../../../"})
            places.push_back(dir + up + ZR_ZRHA_LIBDIR);
    }
    places.push_back(ZR_ZRHA_INSTALLED_LIBDIR);
    places.push_back(ZR_ZRHA_BUILD_DIR);
    for (const auto &place : places)
        if (std::string path = place + "/" + kEtcdModule; access(path.c_str(), F_OK) == 0)
            return path;
    return places.front() + "/" + kEtcdModule;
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
#endif

} // namespace

int open_etcd_kv(const StoreConfig &cfg, std::unique_ptr<Kv> &out, std::string &why)
{
    static std::mutex mu;
    static OpenFn open_fn = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (open_fn == nullptr) {
            std::string path = module_path();
            // Kept loaded for the process's life: connections may outlive any one store.
            void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
