// zrgmd_order.h - the order in which a group's resources start and stop.
#ifndef ZRGMD_ORDER_H
#define ZRGMD_ORDER_H

#include <string>
#include <vector>

namespace rgm {

struct OrderItem {
    std::string name;
    bool is_net = false;            // its type is a logical hostname or shared address
    std::vector<std::string> deps;  // resources it depends on (others are ignored)
};

// Indices into items in starting order: network address resources before
// the resources that use them, each resource after those it depends on,
// and otherwise the group's own order. A dependency cycle does not stop
// anything: what is left is taken in the group's order.
std::vector<size_t> start_order(const std::vector<OrderItem> &items);

// The stopping order: the starting order reversed.
std::vector<size_t> stop_order(const std::vector<OrderItem> &items);

} // namespace rgm

#endif // ZRGMD_ORDER_H
