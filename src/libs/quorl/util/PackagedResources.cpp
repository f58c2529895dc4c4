/*
 * Resolves resource names against an atomically installed table, or the empty built-in one when
 * none is installed.
 */
#include "libs/quorl/util/PackagedResources.hpp"

#include <atomic>

namespace libs::quorl::util {

namespace {

const PackagedResources::Table kBuiltIn;
std::atomic<const PackagedResources::Table*> installed{nullptr};

}  // namespace

std::optional<std::vector<uint8_t>> PackagedResources::get(std::u16string_view name) {
  // Acquire pairs with set()'s release store, so the installed table's contents are visible here.
  const Table* table = installed.load(std::memory_order_acquire);
  if (!table) table = &kBuiltIn;
  auto it = table->find(name);
  if (it == table->end()) return std::nullopt;
  return it->second;
}

void PackagedResources::set(const Table* table) { installed.store(table, std::memory_order_release); }

}  // namespace libs::quorl::util
