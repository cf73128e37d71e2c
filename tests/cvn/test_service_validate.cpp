// Validation: every rule in order, one failing configuration each, against
// a real store, real instance directories and the machine's real mounts.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "cvn.h"
#include "test_service_support.h"

namespace {

using cvntest::Table;

// Each test gets a fresh root from the base fixture. On top of it this class prepares instance
// directories that are whole or broken in one known way, plus groups and storage resources in
// chosen states. Tests write property strings with placeholders such as {P1} or {nostart}, because
// ports and paths differ from run to run, and subst() fills them in. No server is started:
// svc_validate() is called in the test process on a table built from the stored resource, and its
// result and LOG_ERR messages are compared.
class Validate : public cvntest::CvnCluster {
protected:
    void SetUp() override
    {
        // This has to come first: it makes the root, sets host, registers the types and creates
        // group rg with lh, all of which the steps below rely on.
        CvnCluster::SetUp();
        register_bare_type();
        // Nearly all instances share p1, which works because none of them is started here. A
        // second port is needed for the cases that pair two directories with two ports.
        int p1 = cvntest::free_port(), p2 = cvntest::free_port();
        vars_["{P1}"] = std::to_string(p1);
        vars_["{P2}"] = std::to_string(p2);
        vars_["{ok}"] = instance("ok", p1);
        vars_["{ok2}"] = instance("ok2", p2);
        vars_["{sec}"] = instance("sec", p1, true);
        // Made as a secure instance and then stripped of its keypass, so it still counts as secure
        // but lacks the password file.
        vars_["{sec_nokey}"] = instance("sec_nokey", p1, true);
        unlink((vars_["{sec_nokey}"] + "/keypass").c_str());
        vars_["{nostart}"] = instance("nostart", p1);
        unlink((vars_["{nostart}"] + "/start").c_str());
        vars_["{noexec}"] = instance("noexec", p1);
        chmod((vars_["{noexec}"] + "/start").c_str(), 0655); // group and others may, the owner may not
        vars_["{noconf}"] = instance("noconf", p1);
        unlink((vars_["{noconf}"] + "/config/ostrel.conf").c_str());
        vars_["{confdir}"] = instance("confdir", p1);
        std::string conf = vars_["{confdir}"] + "/config/ostrel.conf";
        // The file has to go first, since mkdir() fails on a name that exists. The directory left
        // in its place gets past the check for a missing file and fails only when the
        // configuration is parsed.
        unlink(conf.c_str());
        mkdir(conf.c_str(), 0755); // exists, but cannot be read as a file
        vars_["{absent}"] = root->path() + "/absent";
        // A plain directory on which nothing is mounted, in contrast to "/", which is always a
        // mount point.
        std::string unmounted = root->path() + "/mnt";
        mkdir(unmounted.c_str(), 0755);

        // This group gets no logical hostname, so a resource in it that names no network resource
        // has none to find.
        must("group create rgnonet -p Nodelist=" + host + "," + cvntest::kPeer);
        must("group create rgscal -p RG_mode=Scalable -p Nodelist=" + host + "," + cvntest::kPeer);
        // Gives rgscal a network resource, so that a failover resource placed there is refused for
        // the group's mode and not for want of an address.
        must("resource create lh2 -g rgscal -t ORNX.lhost -x HostnameList=127.0.0.1");
        must("group create rg2 -p Nodelist=" + host + "," + cvntest::kPeer);
        // st_mounted and st_nowhere are offline on both nodes and differ only in the mount point.
        // The first is accepted because "/" is mounted here, the second is refused as online
        // nowhere, so the real mount counts as well as the recorded state. st_elsewhere is
        // unmounted here but online on the peer.
        storage("st_mounted", "rg", "/", "OFFLINE", "OFFLINE");
        storage("st_elsewhere", "rg", unmounted, "OFFLINE", "ONLINE");
        storage("st_nowhere", "rg", unmounted, "OFFLINE", "OFFLINE");
        // Online on both nodes and mounted here, which leaves its group, rg2, as the only ground
        // for refusing it.
        storage("foreign", "rg2", "/", "ONLINE", "ONLINE");
    }

    // Creates a storage resource and forces its recorded state on each node: `here` for this host,
    // `peer` for the other. A test can thus pick a combination without bringing storage online.
    void storage(const std::string &name, const std::string &group, const std::string &mounts,
                 const std::string &here, const std::string &peer)
    {
        must("resource create " + name + " -g " + group + " -t ORNX.Mountkeeper -x FilesystemMountPoints=" + mounts);
        must("resource set " + name + " --force -p Resource_state@" + host + "=" + here + " --force -p Resource_state@" +
             cvntest::kPeer + "=" + peer);
    }

    // The web server type without defaults for Port_list and the three
    // integer extension properties, so that a resource can leave them unset.
    void register_bare_type()
    {
        std::ifstream in(std::string(ZR_SOURCE_DIR) + "/types/ORNX.cvn");
        std::string file = root->path() + "/bare.type", line;
        std::ofstream out(file);
        while (std::getline(in, line)) {
            if (line.rfind("rt VALIDATE ", 0) == 0)
                continue;
            // The new name lets this type stand beside ORNX.cvn in the same root, so a case
            // chooses between them by its type field.
            if (line.rfind("type ", 0) == 0)
                line = "type ORNX.cvnbare";
            // A line that begins with one of these declarations is cut back to just that
            // beginning, which drops whatever followed it, a default included. Other lines are
            // copied unchanged.
            for (const char *p : {"resource Port_list stringarray", "extension Monitor_retry_count int",
                                  "extension Monitor_retry_interval int", "extension Probe_timeout int"})
                if (line.rfind(p, 0) == 0)
                    line = p;
            out << line << "\n";
        }
        // Closing writes out buffered text before register_type() uses the file; the stream's
        // destructor would run only after that call.
        out.close();
        root->register_type(file);
    }

    // Replaces every occurrence of each key in vars_. With port 40001 for {P1}, "{P1}/tcp" becomes
    // "40001/tcp". The closing brace is part of the key, so {ok} does not match inside {ok2}. The
    // search restarts from the beginning after each replacement, so a value must never contain its
    // own key or the loop would not end. Unknown placeholders such as {R} stay as they are.
    std::string subst(std::string s) const
    {
        for (const auto &[k, v] : vars_)
            for (size_t pos; (pos = s.find(k)) != std::string::npos;)
                s.replace(pos, k.size(), v);
        return s;
    }

    // Placeholder, braces included, to its text for this run.
    std::map<std::string, std::string> vars_;
};

// Stores each case as a resource, validates it in process and compares both the result and the
// complete list of LOG_ERR messages. Order shows where a case breaks several rules at once: the
// first has a bad probe window, an empty Port_list and no network resource, yet only the probe
// message may appear.
TEST_F(Validate, RulesInOrderOneFailureEach)
{
    // The smallest configuration that passes for ORNX.cvn in group rg; many cases add one
    // deviation to it.
    const std::string plain = "-p Port_list={P1}/tcp -x Confdir_list={ok}";
    // Supplies the three integers that ORNX.cvnbare leaves without defaults. The cases for an
    // unset integer spell out two of them and omit the third.
    const std::string bare_ext = " -x Monitor_retry_count=1 -x Monitor_retry_interval=1 -x Probe_timeout=5";
    const std::string scal = "-p Scalable=TRUE -p Network_resources_used=lh ";
    struct Case {
        const char *what;
        const char *type;
        const char *group;
        std::string props;
        // 1 when the start script is missing or not executable, -1 for the other failures, 0 for
        // success.
        int result;
        std::string error; // the one message at LOG_ERR ("" none); {R} is the resource
    };
    // The probe window must hold Retry_count probes: 2 x 60 = 120, so a Retry_interval of 119
    // fails and 120 passes. With storage online elsewhere, files absent here are accepted, as
    // {absent} shows, but a start script that is present and not executable still gives 1.
    const Case cases[] = {
        {"probe values before anything else", "ORNX.cvn", "rgnonet",
         "-p Thorough_probe_interval=60 -p Retry_count=2 -p Retry_interval=100 -p Port_list=", -1,
         "Invalid probe values."},
        {"probe window 119 for 2 x 60", "ORNX.cvn", "rg",
         plain + " -p Thorough_probe_interval=60 -p Retry_count=2 -p Retry_interval=119", -1, "Invalid probe values."},
        {"probe window 120 for 2 x 60", "ORNX.cvn", "rg",
         plain + " -p Thorough_probe_interval=60 -p Retry_count=2 -p Retry_interval=120", 0, ""},
        {"Port_list empty, Confdir_list absent", "ORNX.cvnbare", "rg", bare_ext, -1, "Property Port_list is not set."},
        {"Confdir_list absent", "ORNX.cvnbare", "rg", "-p Port_list={P1}/tcp" + bare_ext, -1,
         "Property Confdir_list is not set."},
        {"Monitor_retry_count unset", "ORNX.cvnbare", "rg",
         plain + " -x Monitor_retry_interval=1 -x Probe_timeout=5", -1, "Property Monitor_retry_count is not set."},
        {"Monitor_retry_interval unset", "ORNX.cvnbare", "rg", plain + " -x Monitor_retry_count=1 -x Probe_timeout=5",
         -1, "Property Monitor_retry_interval is not set."},
        {"Probe_timeout unset", "ORNX.cvnbare", "rg", plain + " -x Monitor_retry_count=1 -x Monitor_retry_interval=1",
         -1, "Property Probe_timeout is not set."},
        {"no network resource", "ORNX.cvn", "rgnonet", plain, -1, "No network resources found for resource."},
        {"scalable without directories", "ORNX.cvn", "rg", scal + "-p Port_list={P1}/tcp -x Confdir_list=", -1,
         "Property Confdir_list is not set."},
        {"failover with two directories", "ORNX.cvn", "rg", "-p Port_list={P1}/tcp,{P2}/tcp -x Confdir_list={ok},{ok2}",
         -1,
         "Failover Corvane Web Server data services must have exactly one value for extension property Confdir_list."},
        {"failover in a scalable group", "ORNX.cvn", "rgscal", plain, -1,
         "Failover Corvane Web Server data services must be in a failover resource group."},
        {"scalable, two directories, one port", "ORNX.cvn", "rg", scal + "-p Port_list={P1}/tcp -x Confdir_list={ok},{ok2}",
         -1, "Elements in Confdir_list and Port_list must be 1-1 mapping."},
        {"scalable, two directories, two ports", "ORNX.cvn", "rg",
         scal + "-p Port_list={P1}/tcp,{P2}/tcp -x Confdir_list={ok},{ok2}", 0, ""},
        {"storage online nowhere", "ORNX.cvn", "rg", plain + " -p Resource_dependencies=st_nowhere", -1,
         "Resource depends on a ORNX.Mountkeeper type resource that is not online anywhere."},
        {"storage in another group", "ORNX.cvn", "rg", plain + " -p Resource_dependencies_weak=foreign", -1,
         "Resource <foreign> must be in the same resource group as <{R}>."},
        {"start script missing", "ORNX.cvn", "rg", "-p Port_list={P1}/tcp -x Confdir_list={nostart}", 1,
         "Cannot access start script {nostart}/start: No such file or directory"},
        {"start script not executable by its owner", "ORNX.cvn", "rg", "-p Port_list={P1}/tcp -x Confdir_list={noexec}",
         1, "Incorrect permissions set for {noexec}/start."},
        {"configuration file missing", "ORNX.cvn", "rg", "-p Port_list={P1}/tcp -x Confdir_list={noconf}", -1,
         "File {noconf}/config/ostrel.conf is not readable: No such file or directory."},
        {"storage elsewhere, files absent here", "ORNX.cvn", "rg",
         "-p Port_list={P1}/tcp -x Confdir_list={absent} -p Resource_dependencies=st_elsewhere", 0, ""},
        {"storage elsewhere, start script not executable", "ORNX.cvn", "rg",
         "-p Port_list={P1}/tcp -x Confdir_list={noexec} -p Resource_dependencies=st_elsewhere", 1,
         "Incorrect permissions set for {noexec}/start."},
        {"storage elsewhere: a missing configuration ends with success", "ORNX.cvn", "rg",
         scal + "-p Port_list={P1}/tcp,{P2}/tcp -x Confdir_list={noconf},{nostart} -p Resource_dependencies=st_elsewhere",
         0, ""},
        {"storage mounted here, configuration file missing", "ORNX.cvn", "rg",
         "-p Port_list={P1}/tcp -x Confdir_list={noconf} -p Resource_dependencies=st_mounted", -1,
         "File {noconf}/config/ostrel.conf is not readable: No such file or directory."},
        {"storage mounted here, all files there", "ORNX.cvn", "rg", plain + " -p Resource_dependencies=st_mounted", 0,
         ""},
        {"configuration file that cannot be read", "ORNX.cvn", "rg", "-p Port_list={P1}/tcp -x Confdir_list={confdir}",
         -1, "Unable to parse configuration file."},
        {"secure instance without keypass", "ORNX.cvn", "rg", "-p Port_list={P1}/tcp -x Confdir_list={sec_nokey}", -1,
         "Password file {sec_nokey}/keypass is not readable: No such file or directory"},
        {"secure instance with keypass", "ORNX.cvn", "rg", "-p Port_list={P1}/tcp -x Confdir_list={sec}", 0, ""},
        {"plain instance needs no keypass", "ORNX.cvn", "rg", plain, 0, ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        // The resources of earlier cases stay in the store, so each needs a name of its own: c1,
        // c2 and so on.
        std::string name = "c" + std::to_string(++n);
        must("resource create " + name + " -g " + c.group + " -t " + c.type + " " + subst(c.props));
        Table t(cvntest::method_args("cvn_validate", name, c.group, c.type));
        ASSERT_EQ(t.rc(), 0) << c.what;
        // Cleared after the table is built, so that only messages from svc_validate() are
        // compared.
        zrtest::syslog_clear();
        EXPECT_EQ(svc_validate(t.get()), c.result) << c.what << "\n" << cvntest::dump(zrtest::syslog_records());
        // Stays empty for a case without an error, so a success that logs anything at LOG_ERR
        // fails too.
        std::vector<std::string> want;
        if (!c.error.empty()) {
            std::string e = subst(c.error);
            // {R} cannot be in vars_ because the name changes with each case. For the sixteenth,
            // the message ends in "as <c16>.".
            for (size_t pos; (pos = e.find("{R}")) != std::string::npos;)
                e.replace(pos, 3, name);
            want.push_back(e);
        }
        EXPECT_EQ(cvntest::messages_at(zrtest::syslog_records(), LOG_ERR), want) << c.what;
    }
}

// What a VALIDATE run judges is the proposed configuration: the command
// line's values over the stored ones.
TEST_F(Validate, ProposedValuesAreJudged)
{
    // The stored configuration is a good one. If it were judged in place of the command line's
    // {nostart}, the result would be 0 with no message, not 1.
    must("resource create web -g rg -t ORNX.cvn " + subst("-p Port_list={P1}/tcp -x Confdir_list={ok}"));
    std::vector<std::string> args = cvntest::method_args("cvn_validate", "web");
    args.push_back("-u");
    args.push_back("-x");
    args.push_back("Confdir_list=" + subst("{nostart}"));
    Table t(args);
    ASSERT_EQ(t.rc(), 0);
    zrtest::syslog_clear();
    EXPECT_EQ(svc_validate(t.get()), 1);
    EXPECT_EQ(cvntest::messages_at(zrtest::syslog_records(), LOG_ERR),
              std::vector<std::string>{subst("Cannot access start script {nostart}/start: No such file or directory")});
}

// The node of a shared address sends the connections to one port to the
// nodes of one scalable resource: a second scalable resource that uses the
// same shared address may not list the same port and protocol. The check
// looks at every resource of the cluster, in any group.
TEST_F(Validate, APortOfASharedAddressIsOneScalableResourcesAlone)
{
    cvntest::register_unvalidated(*root, "ORNX.sharedaddr");
    must("group create sarg -p Nodelist=" + host + "," + cvntest::kPeer);
    // Two shared addresses in one group, so that a case can change the address and nothing else.
    must("resource create sa -g sarg -t ORNX.sharedaddr -x HostnameList=127.0.0.1");
    must("resource create sa2 -g sarg -t ORNX.sharedaddr -x HostnameList=127.0.0.2");
    must("group create webrg -p RG_mode=Scalable -p Maximum_primaries=2 -p Nodelist=" + host + "," + cvntest::kPeer);
    // web1 is the holder the cases run into: {P1}/tcp at sa, in webrg, while the candidates are
    // made in rgscal.
    must("resource create web1 -g webrg -t ORNX.cvn " +
         subst("-p Scalable=TRUE -p Network_resources_used=sa -p Port_list={P1}/tcp -x Confdir_list={ok}"));
    // A failover resource that names the shared address is not balanced there.
    must("resource create fo -g rg -t ORNX.cvn " +
         subst("-p Network_resources_used=sa -p Port_list={P2}/tcp -x Confdir_list={ok2}"));
    // The message quotes the port as the candidate lists it, which is why the case bound to a host
    // has its own text.
    const std::string taken = "Port {P1}/tcp of Port_list is already used at shared address sa by scalable resource web1.";
    struct Case {
        const char *what;
        std::string props; // of a scalable resource in rgscal, -p Scalable=TRUE given
        int result;
        std::string error; // the one message at LOG_ERR ("" none)
    };
    // The passing cases each change one part of the clash: protocol, port or address. {P2}/tcp at
    // sa passes although fo lists it there, since fo is not scalable.
    const Case cases[] = {
        {"the same port and protocol at the same address", "-p Network_resources_used=sa -p Port_list={P1}/tcp", -1,
         taken},
        {"the same port bound to a host", "-p Network_resources_used=sa -p Port_list=127.0.0.1/{P1}/tcp", -1,
         "Port 127.0.0.1/{P1}/tcp of Port_list is already used at shared address sa by scalable resource web1."},
        {"the second of two addresses is taken", "-p Network_resources_used=sa2,sa -p Port_list={P1}/tcp", -1, taken},
        {"the second of two ports is taken",
         "-p Network_resources_used=sa -p Port_list={P2}/tcp,{P1}/tcp -x Confdir_list={ok2},{ok}", -1, taken},
        {"the same port over udp", "-p Network_resources_used=sa -p Port_list={P1}/udp", 0, ""},
        {"another port (a failover resource's)", "-p Network_resources_used=sa -p Port_list={P2}/tcp", 0, ""},
        {"the same port at another shared address", "-p Network_resources_used=sa2 -p Port_list={P1}/tcp", 0, ""},
        {"the same port at a logical hostname", "-p Network_resources_used=lh -p Port_list={P1}/tcp", 0, ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string name = "s" + std::to_string(++n);
        std::string props = subst(c.props);
        // Cases with one port get one directory here. The case with two ports brings its own pair,
        // in the order of its ports, to satisfy the 1-1 mapping.
        if (props.find("Confdir_list") == std::string::npos)
            props += subst(" -x Confdir_list={ok}");
        must("resource create " + name + " -g rgscal -t ORNX.cvn -p Scalable=TRUE " + props);
        {
            // The inner block releases the table and its handles before the resource is deleted
            // below.
            Table t(cvntest::method_args("cvn_validate", name, "rgscal"));
            ASSERT_EQ(t.rc(), 0) << c.what;
            zrtest::syslog_clear();
            EXPECT_EQ(svc_validate(t.get()), c.result) << c.what << "\n" << cvntest::dump(zrtest::syslog_records());
            std::vector<std::string> want;
            if (!c.error.empty())
                want.push_back(subst(c.error));
            EXPECT_EQ(cvntest::messages_at(zrtest::syslog_records(), LOG_ERR), want) << c.what;
        }
        must("resource delete " + name); // the next case meets web1 alone
    }

    // The resource that holds the port is judged without itself, on a
    // change as when it was made.
    std::vector<std::string> args = cvntest::method_args("cvn_validate", "web1", "webrg");
    // An update that leaves Port_list alone, so web1 still lists {P1}/tcp at sa. Were it compared
    // with its own stored entry, it would be refused as its own rival.
    args.push_back("-u");
    args.push_back("-r");
    args.push_back("Retry_count=3");
    Table t(args);
    ASSERT_EQ(t.rc(), 0);
    zrtest::syslog_clear();
    EXPECT_EQ(svc_validate(t.get()), 0) << cvntest::dump(zrtest::syslog_records());
}

} // namespace
