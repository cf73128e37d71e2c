// pmfadm - the process monitor's command (see usage()).
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "pmf_client.h"
#include "pmf_proto.h"
#include "zr_paths.h"

namespace {

// Takes the stream as a parameter; main() passes stdout for --help, while mistakes get the short
// text of usage_error() on stderr.
void usage(FILE *out)
{
    // The whole text is the format string, so a literal percent sign in it would have to be
    // doubled. Its limits, such as 86400 seconds, are written out by hand and must follow the
    // constants in pmf_proto.h.
    fprintf(out,
            "usage: pmfadm -c TAG [-a ACTION] [-n RETRIES] [-t PERIOD] [-C LEVEL] COMMAND [ARG...]\n"
            "       pmfadm -q TAG\n"
            "       pmfadm -s TAG [-w SECONDS] [SIGNAL]\n"
            "       pmfadm -k TAG [-w SECONDS] SIGNAL\n"
            "       pmfadm -l\n"
            "       pmfadm -K [-w SECONDS]\n"
            "       pmfadm -D SECONDS [COMMAND [ARG...]]\n"
            "       pmfadm --help | --version\n"
            "\n"
            "Asks the node's process monitor pmfd (socket ROOT/var/cluster/run/pmfd.sock,\n"
            "ROOT being $ZR_ROOT, unset or empty: /) to keep processes running under a tag.\n"
            "\n"
            "  -c TAG     register TAG and start COMMAND with ARGs (searched in PATH), in a\n"
            "             session of its own, standard input from /dev/null, in /. The whole\n"
            "             process tree of COMMAND belongs to the tag: a command that puts a\n"
            "             server in the background and exits leaves the tag registered while\n"
            "             the server lives. When the tag's processes are all gone, ACTION runs\n"
            "             and the tag is restarted (a run that lasted under a second is\n"
            "             restarted after half a second).\n"
            "  -a ACTION  a program run as \"ACTION failed TAG\" when the tag's processes are\n"
            "             gone; its exit status 0 allows the restart, any other status ends\n"
            "             the monitoring (the tag is dropped).\n"
            "  -n RETRIES restarts allowed within PERIOD; -1 unlimited. When they run out the\n"
            "             tag is dropped. Default: -1 with -a (ACTION decides), 0 without.\n"
            "  -t PERIOD  the window, in minutes, in which restarts are counted against\n"
            "             RETRIES. Default, 0 or -1: the whole life of the tag.\n"
            "  -C LEVEL   only processes within LEVEL generations of COMMAND count: 0 is\n"
            "             COMMAND alone, 1 also its children. Default: the whole tree.\n"
            "  -q TAG     exit 0 exactly when TAG is registered; prints nothing.\n"
            "  -s TAG     end the monitoring of TAG. With SIGNAL, send it to every process\n"
            "             of the tag's tree; the tag stays registered (pmfadm -q) until they\n"
            "             are all gone. Without SIGNAL the processes are left running and\n"
            "             the tag is dropped at once.\n"
            "  -k TAG     send SIGNAL to every process of the tag's tree; the monitoring\n"
            "             goes on.\n"
            "  -l         list the registered tags: TAG, STATE (running, action: the action\n"
            "             program runs, waiting: to be restarted, stopping), PID (the process\n"
            "             at the top of the current run's tree), UPTIME of the current run,\n"
            "             RESTARTS counted in the tag's window.\n"
            "  -K         kill every tag of a resource group (named GROUP,RESOURCE,...; the\n"
            "             others, zrgmd's among them, stay) at once: the monitoring of each\n"
            "             ends (no action runs, nothing restarts) and every process of their\n"
            "             trees gets SIGKILL.\n"
            "  -D SECONDS arm the dead-man switch: unless it is armed again within SECONDS\n"
            "             (a decimal number, 0.001 to 86400), pmfd kills those tags as -K\n"
            "             does, then runs COMMAND (searched in PATH) when one is given.\n"
            "             Each -D moves the deadline and replaces COMMAND; -D 0 disarms it.\n"
            "             Once the switch has fired, each -D says so until the next -D 0.\n"
            "  -w SECONDS with -s, -k or -K: wait up to SECONDS for the processes to be\n"
            "             gone. Default 0: do not wait.\n"
            "  SIGNAL     a number (15) or a name (TERM, SIGTERM), as on this system.\n"
            "\n"
            "Exit status:\n"
            "  0  done: registered and started (-c), registered (-q), signal sent (-s, -k,\n"
            "     -K) and, with -w, the processes gone in time; switch armed or disarmed (-D)\n"
            "  1  not done: tag already registered or COMMAND could not be executed (-c);\n"
            "     tag not registered (-q, -s, -k); no process to signal (-k); processes\n"
            "     still running when the wait ended (-s, -k, -K)\n"
            "  2  usage error\n"
            "  3  pmfd is not running, cannot be reached, or refused the request\n");
}

// "3d04h", "2h05m", "4m10s", "9s".
std::string uptime_text(int64_t seconds)
{
    // Only the two largest units are shown and the rest is cut off, not rounded: 273600 seconds
    // give 3 days and 14400 left over, hence "3d04h"; 7500 give "2h05m".
    char buf[32];
    if (seconds >= 86400)
        snprintf(buf, sizeof buf, "%lldd%02lldh", (long long)(seconds / 86400), (long long)(seconds % 86400 / 3600));
    else if (seconds >= 3600)
        snprintf(buf, sizeof buf, "%lldh%02lldm", (long long)(seconds / 3600), (long long)(seconds % 3600 / 60));
    else if (seconds >= 60)
        snprintf(buf, sizeof buf, "%lldm%02llds", (long long)(seconds / 60), (long long)(seconds % 60));
    else
        snprintf(buf, sizeof buf, "%llds", (long long)seconds);
    return buf;
}

// The tags as a table: TAG STATE PID UPTIME RESTARTS ("-" where there is no run).
void print_list(const std::vector<pmf::TagInfo> &tags)
{
    // Starts at the width of the heading "TAG" and grows to the longest tag, so the columns line
    // up.
    size_t w = 3;
    for (const auto &t : tags)
        w = std::max(w, t.tag.size());
    // Read once, so that all rows are measured against the same moment.
    int64_t now = static_cast<int64_t>(time(nullptr));
    printf("%-*s  %-8s  %7s  %8s  %s\n", static_cast<int>(w), "TAG", "STATE", "PID", "UPTIME", "RESTARTS");
    for (const auto &t : tags) {
        std::string pid = t.pid > 0 ? std::to_string(t.pid) : "-";
        // A start time later than this clock, as after the clock was set back, shows as "0s"
        // rather than a negative time.
        std::string up = t.started > 0 ? uptime_text(std::max<int64_t>(0, now - t.started)) : "-";
        printf("%-*s  %-8s  %7s  %8s  %d\n", static_cast<int>(w), t.tag.c_str(), t.state.c_str(), pid.c_str(),
               up.c_str(), t.restarts);
    }
}

// A time in seconds with up to three decimals ("2.5", "0.250", "3") as
// milliseconds, within [0, pmf::kMaxDeadManMs]; false when it is not one.
bool parse_seconds_ms(const std::string &text, int *ms)
{
    // Without a dot, find() gives npos and substr() takes the whole text, so "3" needs no case of
    // its own.
    size_t dot = text.find('.');
    std::string whole = text.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
    // Five digits are enough for 86400 and keep the product below small. A dot must have digits on
    // both sides: ".5" and "2." are both refused.
    if (whole.empty() || whole.size() > 5 || frac.size() > 3 || (dot != std::string::npos && frac.empty()))
        return false;
    // Checking every character here keeps signs and blanks out, and means std::stol() below cannot
    // throw.
    for (char c : whole + frac) {
        if (c < '0' || c > '9')
            return false;
    }
    // Padding on the right turns the fraction into milliseconds: "2.5" has "5", which becomes
    // "500", and the result is 2500.
    frac.resize(3, '0');
    long v = std::stol(whole) * 1000 + std::stol(frac);
    // The limit is tested on the sum, so "86400" passes and "86400.001" does not.
    if (v > pmf::kMaxDeadManMs)
        return false;
    *ms = static_cast<int>(v);
    return true;
}

// Returns the exit status so that callers can report and leave in one statement; arg may be null
// when there is no word to quote.
int usage_error(const char *what, const char *arg)
{
    fprintf(stderr, "pmfadm: %s%s%s\n", what, arg != nullptr ? ": " : "", arg != nullptr ? arg : "");
    fprintf(stderr, "Try 'pmfadm --help'.\n");
    return pmf::kExitUsage;
}

// Sends the request and returns the reply's status (or 3 when pmfd cannot be reached).
int send_request(const pmf::Request &req)
{
    pmf::Reply reply;
    std::string why;
    // No timeout is passed, so this blocks until pmfd answers or closes. A fixed limit could cut
    // short a long -w wait.
    if (pmf::call(zr::pmfd_socket(), req, reply, why) != pmf::kExitOk) {
        fprintf(stderr, "pmfadm: %s\n", why.c_str());
        return pmf::kExitUnreachable;
    }
    // Only a successful List carries a table. A failed one falls through, and its message is
    // printed as an error.
    if (req.op == pmf::Op::List && reply.status == pmf::kExitOk) {
        print_list(pmf::decode_list(reply.message));
        return reply.status;
    }
    // The message goes to stderr even when the status is 0, as with the notice that the dead-man
    // switch has fired. Standard output stays free for the list.
    if (!reply.message.empty())
        fprintf(stderr, "pmfadm: %s\n", reply.message.c_str());
    return reply.status;
}

} // namespace

// Handles the forms that stand alone first, then lets getopt fill one Request, checks the
// combination and finally reads the words left over. The combination is checked after the loop
// because options may come in any order. Nothing is sent to pmfd until all checks have passed.
int main(int argc, char *argv[])
{
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return pmf::kExitOk;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("pmfadm (zrcluster) %s\n", ZR_VERSION);
        return pmf::kExitOk;
    }
    // -l works only as the sole argument, so it is answered here and never reaches the checks
    // further down.
    if (argc == 2 && strcmp(argv[1], "-l") == 0) {
        pmf::Request list;
        list.op = pmf::Op::List;
        list.tag = pmf::kListTag;
        return send_request(list);
    }
    pmf::Request req;
    // Counts the operation options. req.op alone cannot show that none was given, since it starts
    // out as Query.
    int ops = 0;
    bool start_opts = false;
    bool wait_opt = false;
    int opt;
    // '+': the options end at COMMAND; its own options are its business.
    while ((opt = getopt(argc, argv, "+:c:q:s:k:lKD:a:n:t:C:w:")) != -1) {
        switch (opt) {
        case 'c':
        case 'q':
        case 's':
        case 'k':
            ops++;
            req.op = opt == 'c' ? pmf::Op::Start : opt == 'q' ? pmf::Op::Query
                                               : opt == 's' ? pmf::Op::Stop
                                                            : pmf::Op::Kill;
            req.tag = optarg;
            // Checked before connecting, so a bad tag is a usage error even when pmfd is down.
            if (!pmf::valid_tag(req.tag))
                return usage_error("bad tag (1 to 1023 printable characters)", optarg);
            break;
        // Reached only when something stands beside -l, because the plain form has returned
        // already.
        case 'l':
            return usage_error("-l takes no other option or argument", nullptr);
        case 'K':
            ops++;
            req.op = pmf::Op::KillAll;
            // decode_request() demands a valid tag for each operation, so those that name none
            // send this placeholder.
            req.tag = pmf::kListTag;
            break;
        case 'D':
            ops++;
            req.op = pmf::Op::DeadMan;
            req.tag = pmf::kListTag;
            // "-D 0" gives 0 milliseconds, which disarms; the field's default of -1 means that no
            // time was given.
            if (!parse_seconds_ms(optarg, &req.dead_man_ms))
                return usage_error("bad time for the dead-man switch (seconds, 0 to 86400, up to 3 decimals)",
                                   optarg);
            break;
        case 'a':
            req.action = optarg;
            // One flag covers -a, -n, -t and -C, as the check after the loop treats them alike.
            start_opts = true;
            if (req.action.empty())
                return usage_error("empty action program", nullptr);
            break;
        case 'n':
            // Records that -n was given, because retries is 0 by default and "-n 0" would look the
            // same.
            req.has_retries = true;
            start_opts = true;
            if (!pmf::parse_int(optarg, -1, INT_MAX, &req.retries))
                return usage_error("bad retry count (-1 or more)", optarg);
            break;
        case 't':
            start_opts = true;
            // The range equals the one in apply_option(), so a period accepted here is not refused
            // by the decoder. The two must change together.
            if (!pmf::parse_int(optarg, -1, INT_MAX / 60000, &req.period))
                return usage_error("bad period (minutes, -1 or more)", optarg);
            break;
        case 'C':
            start_opts = true;
            if (!pmf::parse_int(optarg, 0, INT_MAX, &req.level))
                return usage_error("bad level (0 or more)", optarg);
            break;
        case 'w':
            wait_opt = true;
            // At most 2147483 seconds, which still fits an int when expressed in milliseconds.
            if (!pmf::parse_int(optarg, 0, INT_MAX / 1000, &req.wait))
                return usage_error("bad wait (seconds, 0 or more)", optarg);
            break;
        // The colon in the option string makes getopt report a missing value as ':' and print
        // nothing itself. The option is then the last word consumed, hence optind - 1.
        case ':':
            return usage_error("option needs a value", argv[optind - 1]);
        default:
            return usage_error("unknown option", argv[optind - 1]);
        }
    }
    // "-c web -q web" counts two and is refused, as is the same option given twice. From here on
    // req.op is known to come from the command line.
    if (ops != 1)
        return usage_error("exactly one of -c, -q, -s, -k, -l, -K, -D is needed", nullptr);
    if (start_opts && req.op != pmf::Op::Start)
        return usage_error("-a, -n, -t and -C go with -c only", nullptr);
    // A wait makes sense only where processes are meant to go away.
    if (wait_opt && req.op != pmf::Op::Stop && req.op != pmf::Op::Kill && req.op != pmf::Op::KillAll)
        return usage_error("-w goes with -s, -k or -K only", nullptr);
    // Because parsing stopped at the first word that is not an option, these are the command or
    // signal words, with optind at the first.
    int rest = argc - optind;
    switch (req.op) {
    case pmf::Op::Start:
        if (rest < 1)
            return usage_error("no command given", nullptr);
        // Everything from the command on is copied unchanged, including words that look like
        // options.
        req.argv.assign(argv + optind, argv + argc);
        break;
    case pmf::Op::DeadMan:
        // With no words left the range is empty, and the switch is armed or disarmed without a
        // command.
        req.argv.assign(argv + optind, argv + argc);
        break;
    case pmf::Op::Query:
    case pmf::Op::KillAll:
        if (rest != 0)
            return usage_error("unexpected argument", argv[optind]);
        break;
    // Listed so that the switch names each operation; -l has returned before this point.
    case pmf::Op::List:
        break;
    case pmf::Op::Stop:
    case pmf::Op::Kill:
        // -k needs exactly one word, while -s takes none or one. The conditional arguments pick
        // the message: no word means a missing signal, two or more point at the second.
        if (rest > 1 || (rest == 0 && req.op == pmf::Op::Kill))
            return usage_error(rest == 0 ? "no signal given" : "unexpected argument",
                               rest == 0 ? nullptr : argv[optind + 1]);
        // Without a word, signal stays 0 and is left out of the request, which for -s means
        // dropping the tag and leaving its processes running.
        if (rest == 1) {
            req.signal = pmf::parse_signal(argv[optind]);
            // parse_signal() returns -1 for an unknown name, and also for "0", which is below its
            // range.
            if (req.signal < 0)
                return usage_error("unknown signal", argv[optind]);
        }
        break;
    }
    // The status pmfd replied with becomes the exit status, so scripts can test -q without any
    // output.
    return send_request(req);
}
