// The VRAM budget, the byte count of resident sources and the two eviction passes.
#include <cstdlib>

#include "engine_internal.h"
#include "zelvio/core/log.h"

namespace zv::preview::engine {
namespace {

constexpr std::uint64_t kMiB = 1048576;
// These two caps bind only sources that no pane uses; passing either one starts eviction.
constexpr std::size_t kSoftCapCount = 4;
constexpr std::uint64_t kSoftCapBytes = 384 * kMiB;

// A pane holds its current proxy key, and its original key only while it has an original path. The
// base keys are not looked at.
bool pinned(const EngineState& s, const std::string& key) {
  for (const auto& [name, pane] : s.panes) {
    if (pane.proxy_key == key) return true;
    if (pane.original_path && pane.original_key == key) return true;
  }
  return false;
}

// The least recently used of the list; the first one on equal times.
const UnpinnedSource* least_recent(const std::vector<UnpinnedSource>& u) {
  // Stays null for an empty list; otherwise the result points into the caller's list and lives no
  // longer than it.
  const UnpinnedSource* best = nullptr;
  for (const auto& e : u)
    if (!best || e.last_use < best->last_use) best = &e;
  return best;
}

}  // namespace

// An unset or unreadable value gives 1024 MiB, and others are clamped to 512 to 3072: "100" gives
// 512 and "9000" gives 3072.
std::uint64_t preview_vram_budget() {
  std::uint64_t mb = 1024;
  if (const char* v = std::getenv("ZELVIO_VRAM_BUDGET_MB"))
    if (auto n = parse_unsigned(v, UINT64_MAX)) mb = *n < 512 ? 512 : *n > 3072 ? 3072 : *n;
  return mb * kMiB;
}

// Four bytes a pixel times 4/3, the sum a full mip chain approaches: 3000 x 2000 gives 32,000,000.
// Widening before the product keeps it from wrapping at 32 bits.
std::uint64_t source_bytes(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t(width) * height * 16 / 3;
}

std::uint64_t resident_bytes(const EngineState& s) {
  std::uint64_t total = 0;
  for (const auto& [key, src] : s.sources) total += src.bytes;
  return total;
}

std::vector<UnpinnedSource> collect_unpinned_sources(const EngineState& s) {
  std::vector<UnpinnedSource> out;
  for (const auto& [key, src] : s.sources)
    if (!pinned(s, key)) out.push_back({key, src.bytes, src.last_use});
  return out;
}

void evict_sources(EngineState& s) {
  // The soft caps apply even when the budget has room: of two unpinned sources of 200 MiB, the
  // older goes because 400 exceeds 384. An empty list meets both caps, so a victim always exists
  // below.
  for (;;) {
    auto u = collect_unpinned_sources(s);
    std::uint64_t sum = 0;
    for (const auto& e : u) sum += e.bytes;
    if (u.size() <= kSoftCapCount && sum <= kSoftCapBytes) break;
    const UnpinnedSource* victim = least_recent(u);
    ZV_INFO(kTarget, "[Engine] source évincée (plafond souple) {} ({} Mo)", victim->key,
            victim->bytes >> 20);
    s.sources.erase(victim->key);
  }
  // The hard budget counts pinned sources too, yet only unpinned ones can go, so the total may
  // stay above it.
  std::uint64_t total = resident_bytes(s);
  while (total > s.budget_bytes) {
    auto u = collect_unpinned_sources(s);
    if (u.empty()) {
      ZV_WARN(kTarget, "[Engine] sources épinglées {} Mo > budget {} Mo (rien d'évincable)",
              total >> 20, s.budget_bytes >> 20);
      return;
    }
    const UnpinnedSource* victim = least_recent(u);
    ZV_INFO(kTarget, "[Engine] source évincée {} ({} Mo)", victim->key, victim->bytes >> 20);
    total -= victim->bytes;
    s.sources.erase(victim->key);
  }
}

// Call it after the pane's keys have changed, since a key still named by a pane is kept. A decode
// in flight for the key is not cancelled.
void release_source_if_unreferenced(EngineState& s, const std::string& key) {
  if (pinned(s, key)) return;
  auto it = s.sources.find(key);
  if (it == s.sources.end()) return;
  ZV_INFO(kTarget, "[Engine] source libérée {} ({} Mo)", key, it->second.bytes >> 20);
  s.sources.erase(it);
}

}  // namespace zv::preview::engine
