/*
 * Holds the log records of this process in memory and reads capture files back into the same
 * record type. The shim delivers records through zrtest_syslog_keep, tests take copies or clear
 * them, and one mutex guards the shared list because logging may happen on several threads.
 */
#include "syslog_capture.h"

#include <fstream>
#include <mutex>

#include "syslog_record.h"

namespace {

std::mutex mu;
std::vector<zrtest::LogRecord> kept;

// Undoes the escapes of the capture file: backslash-n becomes a newline, backslash-p a '|', and
// another escaped character stands for itself. A lone backslash at the end is kept.
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        out += c == 'n' ? '\n' : c == 'p' ? '|' : c;
    }
    return out;
}

} // namespace

void zrtest_syslog_keep(const zrtest_syslog_raw &r)
{
    std::lock_guard<std::mutex> lock(mu);
    kept.push_back({r.priority, r.facility, r.option, r.ident, r.message});
}

namespace zrtest {

std::vector<LogRecord> syslog_records()
{
    std::lock_guard<std::mutex> lock(mu);
    return kept;
}

void syslog_clear()
{
    std::lock_guard<std::mutex> lock(mu);
    kept.clear();
}

std::vector<LogRecord> syslog_read_file(const std::string &path)
{
    std::vector<LogRecord> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::string f[5];
        size_t pos = 0;
        for (int i = 0; i < 4; ++i) {
            size_t bar = line.find('|', pos);
            // Fields not reached stay empty. From "3|13" the second number is missing, std::stoi
            // throws on the empty text, and the line is dropped.
            if (bar == std::string::npos)
                break;
            f[i] = line.substr(pos, bar - pos);
            pos = bar + 1;
        }
        // The message holds no bare '|': what follows one is when it was logged.
        f[4] = line.substr(pos, line.find('|', pos) - pos);
        try {
            out.push_back({std::stoi(f[0]), std::stoi(f[1]), std::stoi(f[2]), unescape(f[3]), unescape(f[4])});
        } catch (...) {
            // A torn line: the writer was killed mid-record; skip it.
        }
    }
    return out;
}

std::vector<std::string> syslog_lines(const std::vector<LogRecord> &records)
{
    std::vector<std::string> out;
    for (const auto &r : records)
        out.push_back(std::to_string(r.priority) + "|" + r.ident + "|" + r.message);
    return out;
}

std::string syslog_preload_path() { return ZRTEST_SYSLOG_PRELOAD; }

} // namespace zrtest
