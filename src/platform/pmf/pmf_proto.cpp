/*
 * Translates requests and replies between structs and bytes, and checks numbers, signals and tags.
 * encode_request() leaves out options that hold their defaults, and decode_request() starts from a
 * default Request, so both ends must share the same defaults. Decoding goes in stages: split into
 * words, check the magic and operation, apply options up to the separator, then check the fields
 * against the operation. Each stage relies on the one before, and a request that fails part way
 * may be half filled.
 */
#include "pmf_proto.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace pmf {

namespace {

constexpr const char *kMagic = "pmf1";

// These words and those in op_from_word() must match. Case matters: "k" signals one tag, "K" kills
// many.
const char *op_word(Op op)
{
    switch (op) {
    case Op::Start:
        return "c";
    case Op::Query:
        return "q";
    case Op::Stop:
        return "s";
    case Op::Kill:
        return "k";
    case Op::List:
        return "l";
    case Op::KillAll:
        return "K";
    case Op::DeadMan:
        return "D";
    }
    // op_from_word() does not know this word, so decoding would refuse it.
    return "?";
}

bool op_from_word(const std::string &w, Op *op)
{
    if (w == "c")
        *op = Op::Start;
    else if (w == "q")
        *op = Op::Query;
    else if (w == "s")
        *op = Op::Stop;
    else if (w == "k")
        *op = Op::Kill;
    else if (w == "l")
        *op = Op::List;
    else if (w == "K")
        *op = Op::KillAll;
    else if (w == "D")
        *op = Op::DeadMan;
    else
        return false;
    return true;
}

// The NUL ends the word, so an empty word still takes one byte and survives the trip.
void put(std::string *out, const std::string &word)
{
    out->append(word);
    out->push_back('\0');
}

void put_int(std::string *out, char key, int value)
{
    put(out, std::string(1, key) + "=" + std::to_string(value));
}

// Splits NUL-terminated words; false when the last word lacks its NUL or
// there are too many.
bool split_words(const std::string &bytes, std::vector<std::string> *words)
{
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t end = bytes.find('\0', pos);
        // The limit is tested before adding, so word number kMaxWords + 1 is refused.
        if (end == std::string::npos || words->size() >= kMaxWords)
            return false;
        words->push_back(bytes.substr(pos, end - pos));
        pos = end + 1;
    }
    return true;
}

bool apply_option(const std::string &word, Request *req, std::string *why)
{
    // The size test comes first so that word[1] exists; "a=" passes here and fails below as an
    // empty action.
    if (word.size() < 2 || word[1] != '=') {
        *why = "bad option word";
        return false;
    }
    const std::string value = word.substr(2);
    bool ok = true;
    switch (word[0]) {
    case 'a':
        req->action = value;
        ok = !value.empty() && value.size() < PATH_MAX;
        break;
    case 'n':
        req->has_retries = true;
        ok = parse_int(value, -1, INT_MAX, &req->retries);
        break;
    case 't':
        // The upper limit, 35791 minutes, keeps the period within an int once it is turned into
        // milliseconds.
        ok = parse_int(value, -1, INT_MAX / 60000, &req->period);
        break;
    case 'C':
        ok = parse_int(value, 0, INT_MAX, &req->level);
        break;
    case 'w':
        ok = parse_int(value, 0, INT_MAX / 1000, &req->wait);
        break;
    case 'g':
        // Zero is refused because in a Request it means that no signal was given.
        ok = parse_int(value, 1, NSIG - 1, &req->signal);
        break;
    case 'm':
        ok = parse_int(value, 0, kMaxDeadManMs, &req->dead_man_ms);
        break;
    default:
        ok = false;
        break;
    }
    if (!ok)
        *why = "bad value in option word " + word.substr(0, 1);
    return ok;
}

} // namespace

std::string encode_request(const Request &req)
{
    std::string out;
    put(&out, kMagic);
    put(&out, op_word(req.op));
    put(&out, req.tag);
    if (!req.action.empty())
        put(&out, "a=" + req.action);
    // The flag, not the value, decides: "-n 0" must stay distinct from no -n at all.
    if (req.has_retries)
        put_int(&out, 'n', req.retries);
    if (req.period != 0)
        put_int(&out, 't', req.period);
    // Level 0 is a real choice, the command alone, so only the negative default is left out.
    if (req.level >= 0)
        put_int(&out, 'C', req.level);
    if (req.wait != 0)
        put_int(&out, 'w', req.wait);
    if (req.signal != 0)
        put_int(&out, 'g', req.signal);
    // Zero must be sent, since it disarms the switch.
    if (req.dead_man_ms >= 0)
        put_int(&out, 'm', req.dead_man_ms);
    put(&out, "--");
    for (const auto &w : req.argv)
        put(&out, w);
    return out;
}

bool decode_request(const std::string &bytes, Request *req, std::string *why)
{
    *req = Request{};
    std::vector<std::string> words;
    if (bytes.size() > kMaxRequest || !split_words(bytes, &words)) {
        *why = "request not made of words";
        return false;
    }
    // The shortest request has four words: magic, operation, tag and separator, as in "pmf1", "q",
    // "web", "--".
    if (words.size() < 4 || words[0] != kMagic) {
        *why = "not a request";
        return false;
    }
    if (!op_from_word(words[1], &req->op)) {
        *why = "unknown operation";
        return false;
    }
    req->tag = words[2];
    if (!valid_tag(req->tag)) {
        *why = "bad tag";
        return false;
    }
    size_t i = 3;
    // Only the first "--" ends the options, so the command may contain further ones.
    for (; i < words.size() && words[i] != "--"; i++) {
        if (!apply_option(words[i], req, why))
            return false;
    }
    if (i == words.size()) {
        *why = "no end of options";
        return false;
    }
    req->argv.assign(words.begin() + static_cast<long>(i) + 1, words.end());
    if (req->op == Op::Start && (req->argv.empty() || req->argv[0].empty())) {
        *why = "no command";
        return false;
    }
    // A dead-man request may carry a command, but need not.
    if (req->op != Op::Start && req->op != Op::DeadMan && !req->argv.empty()) {
        *why = "unexpected command words";
        return false;
    }
    if (req->op == Op::Kill && req->signal == 0) {
        *why = "no signal";
        return false;
    }
    // The time must be present exactly when the operation is DeadMan; this catches both
    // mismatches.
    if ((req->op == Op::DeadMan) != (req->dead_man_ms >= 0)) {
        *why = req->op == Op::DeadMan ? "no time for the dead-man switch" : "unexpected dead-man time";
        return false;
    }
    return true;
}

std::string encode_reply(const Reply &reply)
{
    return std::to_string(reply.status) + "\n" + reply.message;
}

bool decode_reply(const std::string &bytes, Reply *reply)
{
    // Only the first newline separates, so the message may have many lines, as a List reply does.
    size_t nl = bytes.find('\n');
    if (nl == std::string::npos)
        return false;
    if (!parse_int(bytes.substr(0, nl), 0, 255, &reply->status))
        return false;
    reply->message = bytes.substr(nl + 1);
    return true;
}

int parse_signal(const std::string &text)
{
    int n = 0;
    // Numbers are tried first; "15" returns 15, while "TERM" fails here and goes on to the name
    // search.
    if (parse_int(text, 1, NSIG - 1, &n))
        return n;
    std::string name = text;
    if (name.rfind("SIG", 0) == 0)
        name = name.substr(3);
    if (name.empty())
        return -1;
    for (int s = 1; s < NSIG; s++) {
        const char *abbrev = sigabbrev_np(s);
        // Signal numbers without an abbreviation yield null and are passed over.
        if (abbrev != nullptr && strcasecmp(abbrev, name.c_str()) == 0)
            return s;
    }
    return -1;
}

bool parse_int(const std::string &text, int lo, int hi, int *out)
{
    // strtol() would accept leading blanks and a plus sign, so the first character is checked
    // here.
    if (text.empty() || text.size() > 12 || (text[0] != '-' && (text[0] < '0' || text[0] > '9')))
        return false;
    errno = 0;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // Requiring the NUL at end refuses trailing text such as "15x", and also a lone "-".
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = static_cast<int>(v);
    return true;
}

bool valid_tag(const std::string &tag)
{
    if (tag.empty() || tag.size() > kMaxTag)
        return false;
    // The unsigned type lets bytes above 0x7f, such as UTF-8 text, pass. Refusing control
    // characters keeps tabs and newlines out of tags, which the List format uses as separators.
    for (unsigned char c : tag) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}


} // namespace pmf
