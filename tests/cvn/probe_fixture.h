// probe_fixture.h - what the service module's probe tests share: a
// property table filled by hand, and a private directory that also sets the
// library's debug level.
#ifndef CVN_TEST_PROBE_FIXTURE_H
#define CVN_TEST_PROBE_FIXTURE_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cvn.h"
#include "syslog_capture.h"
#include "zrtest_util.h"
#include "zrtest_level.h"

namespace cvntest {

namespace fs = std::filesystem;

// A property table filled by hand: what the probe and the secure flags read.
struct Table {
    zrds_extprop_t ext{};
    zrds_sysdef_prop_t sys{};
    zrds_r_info_t r{};
    zrds_ptable_t pt{};
    zrha_str_array_t ports{};
    zrha_str_array_t confdirs{};
    std::vector<std::string> port_texts, confdir_texts;
    std::vector<char *> port_ptrs, confdir_ptrs;

    explicit Table(int probe_timeout)
    {
        ext.probe_timeout = probe_timeout;
        r.extprop = &ext;
        r.sysdef = &sys;
        pt.r_name = "web-1";
        pt.rg_name = "web-rg";
        pt.rt_name = "ORNX.cvn";
        pt.r_info = &r;
    }
    static void fill(zrha_str_array_t *a, std::vector<std::string> &texts,
                     std::vector<char *> &ptrs, const std::vector<std::string> &values)
    {
        texts = values;
        ptrs.clear();
        for (auto &t : texts)
            ptrs.push_back(t.data());
        a->count = static_cast<uint32_t>(ptrs.size());
        a->values = ptrs.data();
    }
    void set_ports(int n)
    {
        std::vector<std::string> v;
        for (int i = 0; i < n; ++i)
            v.push_back(std::to_string(8080 + i) + "/tcp");
        fill(&ports, port_texts, port_ptrs, v);
        sys.port_list = &ports;
    }
    void set_confdirs(const std::vector<std::string> &dirs)
    {
        fill(&confdirs, confdir_texts, confdir_ptrs, dirs);
        ext.confdir_list = &confdirs;
    }
};

// A private directory that also sets the library's debug level (9: every
// message of the probe) through a level file under it.
class TempRoot {
public:
    ~TempRoot() { zrds_syslog_set_debug_level(nullptr); }
    void debug_level(int level) const
    {
        zrtest::set_debug_level(dir_, "ORNX.cvn", level);
    }
    const fs::path &path() const { return dir_; }

private:
    zrtest::TempDir tmp_{"zrhp"};
    fs::path dir_ = tmp_.path();
};

inline std::vector<std::string> logged() { return zrtest::syslog_lines(zrtest::syslog_records()); }

} // namespace cvntest

#endif // CVN_TEST_PROBE_FIXTURE_H
