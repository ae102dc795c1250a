#include "mempool/ancestor_order.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace klov {

PoolLinks pool_links(const Mempool& pool) {
  PoolLinks links;
  links.txids.reserve(pool.size());
  links.first_prevout.reserve(pool.size() + 1);
  for (const auto& [txid, entry] : pool.entries) {
    links.txids.push_back(txid);
    links.first_prevout.push_back(links.prevouts.size());
    for (const TxIn& in : entry.tx.inputs) links.prevouts.push_back(in.prevout.txid);
  }
  links.first_prevout.push_back(links.prevouts.size());
  return links;
}

std::vector<Hash32> order_by_ancestors(const PoolLinks& links, std::size_t limit) {
  const std::size_t n = links.txids.size();
  std::unordered_map<Hash32, std::uint32_t> index;
  index.reserve(n);
  for (std::size_t i = 0; i < n; ++i) index.emplace(links.txids[i], static_cast<std::uint32_t>(i));
  // Each entry's in-pool parents, once each: prevouts outside the pool lead nowhere.
  std::vector<std::size_t> first_parent(n + 1, 0);
  std::vector<std::uint32_t> parents;
  std::vector<std::size_t> listed(n, SIZE_MAX);  // the entry whose parents last listed it
  for (std::size_t i = 0; i < n; ++i) {
    first_parent[i] = parents.size();
    for (std::size_t p = links.first_prevout[i]; p < links.first_prevout[i + 1]; ++p) {
      const auto it = index.find(links.prevouts[p]);
      if (it == index.end() || listed[it->second] == i) continue;
      listed[it->second] = i;
      parents.push_back(it->second);
    }
  }
  first_parent[n] = parents.size();

  // A walk per entry that stops past MAX_POOL_ANCESTORS, as Mempool::ancestors does; the
  // visit marks carry the walk's number, so nothing is cleared between walks.
  std::vector<std::pair<std::size_t, Hash32>> order;
  order.reserve(n);
  std::vector<std::size_t> seen(n, SIZE_MAX);
  std::vector<std::uint32_t> stack;
  for (std::size_t root = 0; root < n; ++root) {
    std::size_t count = 0;
    stack.assign(parents.begin() + static_cast<std::ptrdiff_t>(first_parent[root]),
                 parents.begin() + static_cast<std::ptrdiff_t>(first_parent[root + 1]));
    while (!stack.empty() && count <= MAX_POOL_ANCESTORS) {
      const std::uint32_t at = stack.back();
      stack.pop_back();
      if (seen[at] == root) continue;
      seen[at] = root;
      ++count;
      stack.insert(stack.end(), parents.begin() + static_cast<std::ptrdiff_t>(first_parent[at]),
                   parents.begin() + static_cast<std::ptrdiff_t>(first_parent[at + 1]));
    }
    order.emplace_back(count, links.txids[root]);
  }
  const std::size_t kept = std::min(limit, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kept), order.end());
  std::vector<Hash32> out;
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) out.push_back(order[i].second);
  return out;
}

}  // namespace klov
