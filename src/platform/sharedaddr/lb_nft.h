// lb_nft.h - handing rules to the kernel: one `nft -f` transaction, so
// that a table is replaced whole or not at all, and nothing but the
// shared addresses' own tables (inet and netdev zrcluster_*) is ever touched; and
// cutting the tracked connections to a destination that is gone.
#ifndef SHAREDADDR_LB_NFT_H
#define SHAREDADDR_LB_NFT_H

#include <string>
#include <vector>

namespace sharedaddr {

// Applies one transaction (lb_rules.h) for the table: written whole to
// run_dir()/sharedaddr/TABLE.nft (for the operator to read), then `nft
// -f` on it. false with why (nft's own words) when it was not applied.
bool nft_apply(const std::string &table, const std::string &transaction, std::string &why);

// Whether the kernel holds the table "inet TABLE" and, with direct, the
// table "netdev TABLE" (false too when nft cannot list them).
bool nft_tables_present(const std::string &table, bool direct);

// Removes every table "inet zrcluster_*" and "netdev zrcluster_*" of this node in one transaction
// (a node that fences itself); true when none is left.
bool nft_drop_all(std::string &why);

// Runs `conntrack` with the arguments (lb_rules.h); true when it ran,
// whether it found connections to delete or list or none. output, when
// given, gets what it printed.
bool conntrack_run(const std::vector<std::string> &args, std::string &why, std::string *output = nullptr);

} // namespace sharedaddr

#endif // SHAREDADDR_LB_NFT_H
