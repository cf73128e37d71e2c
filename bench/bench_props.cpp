// Building the whole property table as a method program does at start:
// zrds_initialize with a real command line against a warm store under a
// private root, for a resource with 20 extension properties in a group of
// 10 resources.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zrds.h"
#include "zrtest_run.h"
#include "zrtest_util.h"

namespace {

// A private root with the store, made once and removed at exit.
class Root {
public:
    Root()
    {
        setenv("ZR_ROOT", dir_.c_str(), 1);
        char host[256] = "";
        gethostname(host, sizeof host - 1);
        write_type();
        ok_ = zrctl("cluster create bench") && zrctl(std::string("node add ") + host + " 1") &&
              zrctl("type register " + dir_ + "/BENCH.web") &&
              zrctl(std::string("group create web-rg -p Nodelist=") + host);
        for (int i = 0; ok_ && i < 10; i++)
            ok_ = zrctl("resource create web" + std::to_string(i) +
                        " -g web-rg -t BENCH.web -p Port_list=8080/tcp,8081/tcp -x Confdir_list=/a,/b");
    }
    bool ok() const { return ok_; }

private:
    bool zrctl(const std::string &args) const
    {
        std::string line = std::string(ZR_BUILD_DIR) + "/src/platform/zrctl/zrctl " + args;
        return zrtest::wait_exit(zrtest::spawn(zrtest::words(line), {.out = zrtest::kDevNull})) == 0;
    }
    // The web server type with 15 more extension properties: 20 in all.
    void write_type() const
    {
        std::ifstream in(std::string(ZR_SOURCE_DIR) + "/types/ORNX.cvn");
        std::ofstream out(dir_ + "/BENCH.web");
        std::string line;
        // Without VALIDATE: the method programs are not installed here.
        while (std::getline(in, line))
            if (line.rfind("rt VALIDATE ", 0) != 0)
                out << (line == "type ORNX.cvn" ? "type BENCH.web" : line) << "\n";
        for (int i = 0; i < 15; i++)
            out << "extension Extra_" << i << " int " << i << "\n";
    }

    zrtest::TempDir tmp_{"zrb"};
    std::string dir_ = tmp_.path();
    bool ok_ = false;
};

void BM_BuildPropertyTable(benchmark::State &state)
{
    static Root root;
    if (!root.ok()) {
        state.SkipWithError("cannot make the cluster store");
        return;
    }
    std::vector<std::string> words = {"/opt/ORNX/cvn/bin/cvn_svc_start", "-R", "web4", "-T", "BENCH.web", "-G",
                                      "web-rg"};
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        zrds_ptable_t *table = nullptr;
        if (zrds_initialize(static_cast<int>(words.size()), argv.data(), &table) != 0) {
            state.SkipWithError("zrds_initialize failed");
            break;
        }
        benchmark::DoNotOptimize(table->r_info->extprop->probe_timeout);
        zrds_cleanup(table);
    }
}
BENCHMARK(BM_BuildPropertyTable)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
