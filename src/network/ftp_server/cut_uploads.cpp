/*
 * Maps the name a client sent to the files its broken-off uploads left, and drops the entries
 * whose stamp no longer fits when that name is used again.
 */
#include "cut_uploads.h"

#include <algorithm>

#include "upload_names.h"

namespace zv::ftp_server {

namespace fs = std::filesystem;

namespace {
// Past this many names, a new cut upload first forgets every one that no longer stands.
constexpr std::size_t kNamesBeforeSweep = 256;
}  // namespace

// The caller must hold m_.
void CutUploads::prune(std::vector<Cut>& cuts) {
  std::erase_if(cuts, [](const Cut& c) { return !is_same_file(c.stored, c.stamp); });
}

void CutUploads::remember(const fs::path& wanted, const fs::path& stored, const FileStamp& stamp) {
  std::lock_guard g(m_);
  if (by_name_.size() >= kNamesBeforeSweep) {
    for (auto& [name, cuts] : by_name_) prune(cuts);
    std::erase_if(by_name_, [](const auto& e) { return e.second.empty(); });
  }
  auto& cuts = by_name_[wanted];
  prune(cuts);
  // A file remembered again under the same name keeps only its newest stamp, so standing() cannot
  // return it twice.
  std::erase_if(cuts, [&](const Cut& c) { return c.stored == stored; });
  cuts.push_back({stored, stamp});
}

std::vector<fs::path> CutUploads::standing(const fs::path& wanted) {
  std::lock_guard g(m_);
  auto it = by_name_.find(wanted);
  if (it == by_name_.end()) return {};
  prune(it->second);
  std::vector<fs::path> out;
  for (const auto& c : it->second) out.push_back(c.stored);
  if (out.empty()) by_name_.erase(it);
  return out;
}

}  // namespace zv::ftp_server
