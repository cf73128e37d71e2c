// test_props_store.h - a private root with two nodes (this host as node 1,
// "nodeb" as node 2), the web server and logical hostname types, for the
// property table and network tests that read a real cluster store.
#ifndef TEST_PROPS_STORE_H
#define TEST_PROPS_STORE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "test_props_support.h"
#include "zrtest_fault.h"
#include "zrtest_root.h"

namespace props_test {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = std::make_unique<zrtest::PrivateRoot>(
            std::vector<std::pair<std::string, int>>{{zrtest::hostname(), 1}, {"nodeb", 2}});
        register_without_validate("ORNX.cvn");
        register_without_validate("ORNX.lhost");
        zrtest::syslog_clear();
    }
    void TearDown() override
    {
        zrds_cleanup(table);
        table = nullptr;
        zrtest::fault_clear();
        zrds_syslog_set_debug_level(nullptr);
        root.reset();
    }

    void must(const std::string &args)
    {
        zrtest::RunResult res = root->zrctl(args);
        ASSERT_EQ(res.status, 0) << "zrctl " << args << ": " << res.err;
    }
    // A zrctl command line for a fault hook's shell.
    std::string zrctl_cmd(const std::string &args) const
    {
        return root->rooted("/usr/cluster/bin/zrctl") + " " + args;
    }
    // The debug level file of a type under this root.
    void level_file(const std::string &type, int level) const
    {
        std::string dir = root->rooted("/var/cluster/rgm/rt/" + type);
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/loglevel") << level << "\n";
    }
    // A type of types/ without its VALIDATE method: the method programs
    // are not installed under this root, and the tests here change the
    // cluster as an administrator would without running them.
    void register_without_validate(const std::string &type) const
    {
        std::ifstream in(std::string(ZR_SOURCE_DIR) + "/types/" + type);
        std::string text, l;
        while (std::getline(in, l))
            if (l.rfind("rt VALIDATE ", 0) != 0)
                text += l + "\n";
        register_text(type, text);
    }
    // Registers a type from text written into the root.
    void register_text(const std::string &name, const std::string &text) const
    {
        std::string file = root->path() + "/" + name + ".reg";
        std::ofstream(file) << text;
        root->register_type(file);
    }
    std::string me() const { return zrtest::hostname(); }

    // zrds_initialize over a command line that lives as long as the test
    // (the table's names point into it); the table is released at the end.
    int build(const std::vector<std::string> &words)
    {
        zrds_cleanup(table);
        table = nullptr;
        args_ = words;
        argv_.clear();
        for (auto &w : args_)
            argv_.push_back(w.data());
        argv_.push_back(nullptr);
        return zrds_initialize(static_cast<int>(args_.size()), argv_.data(), &table);
    }
    // The method command line for a resource, with further options.
    static std::vector<std::string> line(const std::string &r, const std::string &rt, const std::string &rg,
                                         const std::vector<std::string> &more = {})
    {
        std::vector<std::string> w = {"/opt/ORNX/cvn/bin/cvn_validate", "-R", r, "-T", rt, "-G", rg};
        w.insert(w.end(), more.begin(), more.end());
        return w;
    }
    int argc() const { return static_cast<int>(args_.size()); }
    char **argv() { return argv_.data(); }

    std::unique_ptr<zrtest::PrivateRoot> root;
    zrds_ptable_t *table = nullptr;

private:
    std::vector<std::string> args_;
    std::vector<char *> argv_;
};

inline std::string err_text(int code) { return zrds_error_string(code); }

} // namespace props_test

#endif // TEST_PROPS_STORE_H
