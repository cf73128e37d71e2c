// web_watch.h - what the web server tests watch while a group moves: a
// client polling the page, the group's state per node, and the order of
// steps in the log.
#ifndef E2E_WEB_WATCH_H
#define E2E_WEB_WATCH_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster_fixture.h"

namespace e2e {

// A client that asks for the page every few milliseconds, each try
// bounded by a short time-out, and remembers when it got an answer.
class Client {
public:
    Client(std::string addr, int port) : addr_(std::move(addr)), port_(port), thread_([this] { run(); }) {}
    ~Client()
    {
        stop_ = true;
        thread_.join();
    }
    // The first answer at or after t (ms of e2e::mono_ms), -1 when none yet.
    int64_t first_answer_after(int64_t t) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (int64_t a : answers_)
            if (a >= t)
                return a;
        return -1;
    }

private:
    void run()
    {
        int64_t end = mono_ms() + 120000; // never beyond the test's own time-out
        while (!stop_ && mono_ms() < end) {
            int64_t begin = mono_ms();
            if (http_get(addr_, port_, 200) == "HTTP/1.1 200 OK") {
                std::lock_guard<std::mutex> lock(mu_);
                answers_.push_back(begin);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::string addr_;
    int port_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<int64_t> answers_;
    std::thread thread_;
};

// Samples the group's state on two nodes through the HA API while a move
// goes on, keeping each change.
class StateSampler {
public:
    explicit StateSampler(std::function<int(const std::string &)> read)
        : read_(std::move(read)), thread_([this] { run(); })
    {
    }
    ~StateSampler() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // The states seen on one node, each change once.
    std::vector<int> seen(int node) const
    {
        std::vector<int> out;
        for (const auto &p : pairs_)
            if (out.empty() || out.back() != (node == 1 ? p.first : p.second))
                out.push_back(node == 1 ? p.first : p.second);
        return out;
    }
    const std::vector<std::pair<int, int>> &pairs() const { return pairs_; }

private:
    void run()
    {
        int64_t end = mono_ms() + 60000;
        while (!stop_ && mono_ms() < end) {
            // node1 is read again after node2: a pair whose two reads of
            // node1 differ was not one moment of the cluster (the thread
            // may be held between reads on a busy machine) and is dropped.
            int first = read_("node1");
            std::pair<int, int> p{first, read_("node2")};
            if (read_("node1") != first)
                continue;
            if (pairs_.empty() || pairs_.back() != p)
                pairs_.push_back(p);
        }
    }
    std::function<int(const std::string &)> read_;
    std::atomic<bool> stop_{false};
    std::vector<std::pair<int, int>> pairs_;
    std::thread thread_;
};

// Whether every state of seen appears in want, in want's order.
inline bool in_order(const std::vector<int> &seen, const std::vector<int> &want)
{
    size_t w = 0;
    for (int s : seen) {
        while (w < want.size() && want[w] != s)
            ++w;
        if (w == want.size())
            return false;
    }
    return true;
}

inline std::string show(const std::vector<int> &v)
{
    std::string out;
    for (int s : v)
        out += std::to_string(s) + " ";
    return out;
}

// The first of steps that the log does not hold after the one before it
// ("" when it holds them all in order): each step an ident and a text its
// message contains.
inline std::string missing_step(const std::vector<zrtest::LogRecord> &log,
                         const std::vector<std::pair<std::string, std::string>> &steps)
{
    size_t at = 0;
    for (const auto &step : steps) {
        while (at < log.size() && (log[at].ident != step.first || log[at].message.find(step.second) == std::string::npos))
            ++at;
        if (at == log.size())
            return step.first + ": " + step.second;
        ++at;
    }
    return "";
}

} // namespace e2e

#endif // E2E_WEB_WATCH_H
