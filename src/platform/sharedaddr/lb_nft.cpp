// nft calls; see lb_nft.h.
#include "lb_nft.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "lb_rules.h"
#include "netaddr.h"
#include "zr_child.h"
#include "zr_dirs.h"
#include "zr_paths.h"

namespace sharedaddr {

namespace {

// Runs the nft and conntrack programs as child processes to load, list and remove the shared
// addresses' tables and to cut or list tracked connections. Both programs start through
// run_program; the callers judge the exit status and put the program's own words in why. A
// transaction goes to a file that nft then reads, while the presence check and the clean-up work
// from the text of `nft list tables`. Nothing is remembered between calls.
constexpr int kProgramTimeoutMs = 10 * 1000;

// Runs the system program (of the package) with the arguments: false when
// it is not installed. The output loses its last line ends.
bool run_program(const char *program, const char *package, const std::vector<std::string> &args,
                 zr::ChildResult &res, std::string &why)
{
    std::string path = netaddr::system_program(program);
    if (path.empty()) {
        why = std::string(program) + " is not installed (package " + package + ")";
        return false;
    }
    zr::ChildSpec job;
    job.argv.push_back(path);
    job.argv.insert(job.argv.end(), args.begin(), args.end());
    job.timeout_ms = kProgramTimeoutMs;
    // True below means only that the child was run: how it ended is left in res for the caller to
    // judge.
    res = zr::run_child(job);
    while (!res.output.empty() && res.output.back() == '\n')
        res.output.pop_back();
    return true;
}

bool run_nft(const std::vector<std::string> &args, std::string &output, std::string &why)
{
    zr::ChildResult res;
    if (!run_program("nft", "nftables", args, res, why))
        return false;
    output = res.output;
    if (res.end == zr::ChildEnd::Exited && res.code == 0)
        return true;
    why = "nft " + args.front() + " failed" + (output.empty() ? std::string() : ": " + output);
    return false;
}

// Writes the file whole (a temporary one renamed over it).
bool write_file(const std::string &path, const std::string &text, std::string &why)
{
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < text.size();) {
        // write may take fewer bytes than asked, so the loop goes on from done; 0 or -1 ends it as
        // a failure.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    // close can be the first to report a failed write, so its result counts before the rename.
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    why = "cannot write " + path;
    unlink(tmp.c_str());
    return false;
}

} // namespace

bool nft_apply(const std::string &table, const std::string &transaction, std::string &why)
{
    std::string dir = zr::run_dir() + "/sharedaddr";
    if (!zr::make_dirs(dir, &why))
        return false;
    std::string path = dir + "/" + table + ".nft";
    std::string output;
    return write_file(path, transaction, why) && run_nft({"-f", path}, output, why);
}

bool nft_tables_present(const std::string &table, bool direct)
{
    std::string listing, why;
    if (!run_nft({"list", "tables"}, listing, why))
        return false;
    std::istringstream in(listing);
    bool inet = false, netdev = false;
    for (std::string line; std::getline(in, line);) {
        // Whole lines are compared, so a table whose name merely begins with this one does not
        // count.
        inet = inet || line == "table inet " + table;
        netdev = netdev || line == "table netdev " + table;
    }
    return inet && (netdev || !direct);
}

bool nft_drop_all(std::string &why)
{
    std::string listing;
    if (!run_nft({"list", "tables"}, listing, why))
        return false;
    std::istringstream in(listing);
    std::string line, transaction;
    for (const char *family : {"inet", "netdev"}) {
        const std::string head = std::string("table ") + family + " zrcluster_";
        // The listing is read once per family; the end reached by the last pass must be cleared
        // before going back to the start.
        in.clear();
        in.seekg(0);
        while (std::getline(in, line))
            if (line.rfind(head, 0) == 0 && line.find_first_of(" \t", head.size()) == std::string::npos) {
                // head ends with the 10 characters of the prefix, so stepping back over them keeps
                // it: `table inet zrcluster_web` gives `zrcluster_web`.
                std::string table = line.substr(head.size() - std::string("zrcluster_").size());
                transaction += family == std::string("inet") ? removal(table) : direct_removal(table);
            }
    }
    return transaction.empty() || nft_apply("release", transaction, why);
}

// Exit code 1 passes only with conntrack's report of no deletions; the blank before the 0 in the
// searched text keeps `10 flow entries have been deleted` from matching.
bool conntrack_run(const std::vector<std::string> &args, std::string &why, std::string *output)
{
    zr::ChildResult res;
    if (!run_program("conntrack", "conntrack", args, res, why))
        return false;
    if (output != nullptr)
        *output = res.output;
    // Deleting where nothing matches ends with 1 and says so.
    if (res.end == zr::ChildEnd::Exited &&
        (res.code == 0 || (res.code == 1 && res.output.find(" 0 flow entries have been deleted") != std::string::npos)))
        return true;
    why = "conntrack " + args.front() + " failed" + (res.output.empty() ? std::string() : ": " + res.output);
    return false;
}

} // namespace sharedaddr
