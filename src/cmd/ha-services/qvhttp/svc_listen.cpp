// svc_listen.cpp - whether each Port_list port appears in a listen
// directive of its instance's configuration. Only warns: a configuration
// may set its ports in files that are not looked at here (includes).
#include "cvn_checks.h"

#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxFiles = 32;          // configuration files read per instance
constexpr std::size_t kMaxLines = 100000;      // lines read per file
constexpr std::size_t kNginxDefaultPort = 80;  // "listen ADDRESS;" without a port

bool all_digits(const std::string &s)
{
    return !s.empty() && s.size() <= 5 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The port of a listen value ("8080", "127.0.0.1:8080", "[::1]:8080",
// "*:80", "localhost"): 0 when it names none (a local socket).
int listen_port(std::string v)
{
    while (!v.empty() && v.back() == ';')
        v.pop_back();
    if (v.empty() || v.rfind("unix:", 0) == 0)
        return 0;
    if (all_digits(v))
        return std::stoi(v);
    std::size_t colon = v.rfind(':');
    std::size_t bracket = v.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        std::string tail = v.substr(colon + 1);
        return all_digits(tail) ? std::stoi(tail) : 0;
    }
    return static_cast<int>(kNginxDefaultPort);
}

// The ports of the listen directives of one file; false when it cannot be read.
bool ports_in(const fs::path &file, std::set<int> *ports)
{
    std::ifstream in(file);
    if (!in)
        return false;
    std::string line;
    for (std::size_t n = 0; n < kMaxLines && std::getline(in, line); ++n) {
        std::size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        // Directives may share a line ("server { listen 80; ...").
        for (char &c : line)
            if (c == '{' || c == '}')
                c = ';';
        std::size_t start = 0;
        while (start <= line.size()) {
            std::size_t end = line.find(';', start);
            std::string stmt = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
            char word[64] = "";
            char value[256] = "";
            if (sscanf(stmt.c_str(), "%63s %255s", word, value) == 2 && strcasecmp(word, "listen") == 0) {
                int port = listen_port(value);
                if (port > 0)
                    ports->insert(port);
            }
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    return true;
}

// ostrel.conf first, then the other *.conf files of the directory by name.
std::vector<fs::path> config_files(const fs::path &dir)
{
    std::vector<fs::path> files{dir / "ostrel.conf"};
    std::vector<fs::path> others;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (std::size_t n = 0; !ec && it != fs::directory_iterator() && n < 4096; it.increment(ec), ++n) {
        const fs::path &p = it->path();
        if (p.extension() == ".conf" && p.filename() != "ostrel.conf" && it->is_regular_file(ec))
            others.push_back(p);
    }
    std::sort(others.begin(), others.end());
    for (const auto &p : others) {
        if (files.size() >= kMaxFiles)
            break;
        files.push_back(p);
    }
    return files;
}

} // namespace

void svc_warn_unlistened_ports(const zrds_ptable_t *ptable)
{
    const zrds_r_info_t *r = ptable != nullptr ? ptable->r_info : nullptr;
    if (r == nullptr || r->sysdef == nullptr || r->extprop == nullptr)
        return;
    const zrha_str_array_t *ports = r->sysdef->port_list;
    const zrha_str_array_t *dirs = r->extprop->confdir_list;
    const zrds_port_entry_t *entries = r->sysdef->port_entries;
    if (ports == nullptr || dirs == nullptr || entries == nullptr)
        return;
    uint32_t n = std::min(ports->count, dirs->count);
    for (uint32_t i = 0; i < n; ++i) {
        if (dirs->values[i] == nullptr)
            continue;
        std::set<int> listened;
        std::string read;
        for (const auto &file : config_files(fs::path(dirs->values[i]) / "config")) {
            if (!ports_in(file, &listened))
                continue;
            read += (read.empty() ? "" : ", ") + file.string();
        }
        if (read.empty() || listened.count(entries[i].port) != 0)
            continue;
        zrds_syslog(LOG_WARNING, "Port %d of Port_list has no matching listen directive in %s.", entries[i].port,
                    read.c_str());
    }
}
