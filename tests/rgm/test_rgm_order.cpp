// The order of a group's resources: network addresses first when starting,
// dependencies before their users, the reverse when stopping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zrgmd_order.h"

namespace {

// Turns positions in items into names, so a failure prints readable lists: with items web, lh the
// order {1, 0} gives lh, web. Each position must be below items.size(), as the lookup has no
// bounds check.
std::vector<std::string> names(const std::vector<rgm::OrderItem> &items, const std::vector<size_t> &order)
{
    std::vector<std::string> out;
    for (size_t i : order)
        out.push_back(items[i].name);
    return out;
}

TEST(RgmOrder, StartAndStopOrders)
{
    // Each item is a name, whether it is a network address, and the names it depends on. In the
    // two-address row lh2 is listed before lh1, so sorting by name would fail.
    struct Case {
        const char *what;
        std::vector<rgm::OrderItem> items;
        std::vector<std::string> start;
    } cases[] = {
        {"empty", {}, {}},
        {"group order kept", {{"a", false, {}}, {"b", false, {}}}, {"a", "b"}},
        {"address created after the web server starts first",
         {{"web", false, {}}, {"lh", true, {}}},
         {"lh", "web"}},
        {"two addresses keep their order",
         {{"web", false, {}}, {"lh2", true, {}}, {"lh1", true, {}}},
         {"lh2", "lh1", "web"}},
        {"dependency before its user", {{"a", false, {"b"}}, {"b", false, {}}}, {"b", "a"}},
        {"dependency outside the group ignored", {{"a", false, {"other"}}, {"b", false, {}}}, {"a", "b"}},
        {"cycle falls back to the group order", {{"a", false, {"b"}}, {"b", false, {"a"}}}, {"a", "b"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(names(c.items, rgm::start_order(c.items)), c.start) << c.what;
        // Rows state only the start order; the stop order must be its exact mirror, so lh2, lh1,
        // web stops as web, lh1, lh2, and the cycle row as b, a.
        std::vector<std::string> stop(c.start.rbegin(), c.start.rend());
        EXPECT_EQ(names(c.items, rgm::stop_order(c.items)), stop) << c.what;
    }
}

} // namespace
