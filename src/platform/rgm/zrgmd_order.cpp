// Start and stop order of a group's resources.
#include "zrgmd_order.h"

#include <algorithm>

namespace rgm {

namespace {

// Whether every resource that items[i] waits for is placed already.
bool ready(const std::vector<OrderItem> &items, const std::vector<bool> &placed, size_t i)
{
    for (size_t j = 0; j < items.size(); ++j) {
        if (j == i || placed[j])
            continue;
        if (items[j].is_net && !items[i].is_net)
            return false;
        if (std::find(items[i].deps.begin(), items[i].deps.end(), items[j].name) != items[i].deps.end())
            return false;
    }
    return true;
}

} // namespace

std::vector<size_t> start_order(const std::vector<OrderItem> &items)
{
    std::vector<size_t> order;
    std::vector<bool> placed(items.size(), false);
    while (order.size() < items.size()) {
        size_t pick = items.size();
        for (size_t i = 0; i < items.size() && pick == items.size(); ++i)
            if (!placed[i] && ready(items, placed, i))
                pick = i;
        if (pick == items.size()) // a cycle: the first one left goes next
            pick = static_cast<size_t>(std::find(placed.begin(), placed.end(), false) - placed.begin());
        placed[pick] = true;
        order.push_back(pick);
    }
    return order;
}

std::vector<size_t> stop_order(const std::vector<OrderItem> &items)
{
    std::vector<size_t> order = start_order(items);
    std::reverse(order.begin(), order.end());
    return order;
}

} // namespace rgm
