/*
 * Maps task ids to shared cancel flags under one mutex; the first registration creates the map,
 * which is never freed, and cancel_task before that returns without effect.
 */
#include "core/task_registry.hpp"

#include <mutex>
#include <unordered_map>

#include "core/testing.hpp"

namespace qv::core {

namespace {
struct Registry {
  std::mutex mu;
  std::unordered_map<std::uint32_t, CancelFlag> flags;
};
std::atomic<Registry*> g_registry{nullptr};
std::once_flag g_once;
}  // namespace

CancelFlag register_task(std::uint32_t id) {
  std::call_once(g_once, [] { g_registry.store(new Registry(), std::memory_order_release); });
  Registry* r = g_registry.load(std::memory_order_acquire);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(r->mu);
  // Registering an id again replaces its flag: cancel_task then reaches only the newer one, and
  // the earlier holder's flag stays as it was.
  r->flags[id] = flag;
  return flag;
}

void cancel_task(std::uint32_t id) {
  Registry* r = g_registry.load(std::memory_order_acquire);
  if (r == nullptr) return;
  std::lock_guard lock(r->mu);
  auto it = r->flags.find(id);
  if (it != r->flags.end()) it->second->store(true, std::memory_order_release);
}

bool task_registry_exists() { return g_registry.load(std::memory_order_acquire) != nullptr; }

}  // namespace qv::core
