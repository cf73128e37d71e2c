/*
 * Turns pmfd's list of running servers into one text value per resource and keeps this node's
 * values in the cluster store in step with it. A publish asks pmfd for its tags, groups the server
 * tags by resource, formats each group in instance order and compares the result with shown_, the
 * in-memory copy of what the store holds. The differences go out in one transaction, and shown_
 * moves on only after that has succeeded. The first publish fills shown_ from the store, so values
 * left by an earlier run are corrected or emptied too.
 */
#include "zrgmd_runtime.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "zr_paths.h"
#include "zrha.h"

namespace rgm {

namespace {

constexpr const char *kProp = "Pmf_runtime";
constexpr int kPmfTimeoutMs = 500;

// "GROUP,RESOURCE,N.svc": the resource and the instance; false for another tag.
bool server_tag(const std::string &tag, std::string &resource, int &instance)
{
    // For "g,db,2.svc" c1 is 1 and c2 is 4, so the resource is "db" and the number has 10 - 4 - 4
    // - 1 = 1 character, "2". The length cannot go below zero, as ".svc" holds no comma.
    size_t c1 = tag.find(',');
    size_t c2 = c1 == std::string::npos ? c1 : tag.find(',', c1 + 1);
    if (c2 == std::string::npos || tag.size() < 4 || tag.compare(tag.size() - 4, 4, ".svc") != 0)
        return false;
    std::string num = tag.substr(c2 + 1, tag.size() - 4 - c2 - 1);
    // Digits only, and six at most, so that std::stoi below can neither throw nor overflow.
    if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos || num.size() > 6)
        return false;
    resource = tag.substr(c1 + 1, c2 - c1 - 1);
    instance = std::stoi(num);
    return !resource.empty();
}

} // namespace

std::vector<ServerRun> parse_runtime(const std::string &value)
{
    std::vector<ServerRun> out;
    std::istringstream in(value);
    std::string entry;
    while (std::getline(in, entry, ';')) {
        ServerRun v;
        long long started = 0;
        // An entry without all four numbers is skipped and the rest are still read.
        if (sscanf(entry.c_str(), "%d:%d:%lld:%d", &v.instance, &v.pid, &started, &v.restarts) == 4) {
            v.started = started;
            out.push_back(v);
        }
    }
    return out;
}

std::string format_runtime(const std::vector<ServerRun> &runs)
{
    std::string out;
    for (const auto &v : runs)
        out += (out.empty() ? "" : ";") + std::to_string(v.instance) + ":" + std::to_string(v.pid) + ":" +
               std::to_string(v.started) + ":" + std::to_string(v.restarts);
    return out;
}

std::map<std::string, std::string> runtime_by_resource(const std::vector<pmf::TagInfo> &tags)
{
    std::map<std::string, std::vector<ServerRun>> runs;
    for (const auto &t : tags) {
        std::string r;
        int inst = 0;
        if (server_tag(t.tag, r, inst))
            runs[r].push_back(ServerRun{inst, static_cast<int>(t.pid), t.started, t.restarts});
    }
    std::map<std::string, std::string> out;
    for (auto &[r, list] : runs) {
        // publish() compares these values as strings, so without a fixed order a mere reordering
        // of pmfd's list would count as a change and be written.
        std::sort(list.begin(), list.end(), [](const ServerRun &a, const ServerRun &b) { return a.instance < b.instance; });
        out[r] = format_runtime(list);
    }
    return out;
}

int RuntimePublisher::load()
{
    return store_.read([&] {
        // Cleared first, so a load that failed halfway leaves nothing behind when the next
        // publish() runs it again.
        shown_.clear();
        std::vector<std::string> all;
        if (int rc = store_.objects(zr::Kind::Resource, all); rc != 0)
            return rc;
        for (const auto &r : all) {
            std::string v;
            bool found = false;
            if (int rc = store_.value(zr::Kind::Resource, r, zr::Scope::System, kProp, node_, v, found); rc != 0)
                return rc;
            if (found && !v.empty())
                shown_[r] = v;
        }
        return 0;
    });
}

void RuntimePublisher::publish()
{
    if (!loaded_) {
        if (load() != 0)
            return;
        loaded_ = true;
    }
    pmf::Request req;
    req.op = pmf::Op::List;
    req.tag = pmf::kListTag;
    pmf::Reply reply;
    std::string why;
    std::vector<pmf::TagInfo> tags;
    // A pmfd that cannot be asked says nothing of its servers: what is
    // shown stays until one answers (zrgmd starts it again).
    if (pmf::call(zr::pmfd_socket(), req, reply, why, kPmfTimeoutMs) != pmf::kExitOk || reply.status != pmf::kExitOk)
        return;
    tags = pmf::decode_list(reply.message);
    std::map<std::string, std::string> now = runtime_by_resource(tags);
    std::vector<std::pair<std::string, std::string>> changes;
    for (const auto &[r, v] : now)
        if (auto it = shown_.find(r); it == shown_.end() || it->second != v)
            changes.emplace_back(r, v);
    // A resource that had servers and now has none is not in the new map, so its value has to be
    // emptied explicitly.
    for (const auto &[r, v] : shown_)
        if (now.count(r) == 0)
            changes.emplace_back(r, "");
    if (changes.empty())
        return;
    int rc = store_.write([&] {
        for (const auto &[r, v] : changes) {
            zr::Object obj;
            if (store_.object(zr::Kind::Resource, r, obj) != 0)
                continue; // a tag of a resource that is gone
            if (int e = store_.set_value(zr::Kind::Resource, r, zr::Scope::System, kProp, node_, v); e != 0)
                return e;
        }
        return 0;
    });
    if (rc != 0) {
        syslog(LOG_WARNING, "cannot record the servers of node %s: %s", node_.c_str(), zrha_strerror(rc));
        return;
    }
    for (const auto &[r, v] : changes)
        if (v.empty())
            shown_.erase(r);
        else
            shown_[r] = v;
}

} // namespace rgm
