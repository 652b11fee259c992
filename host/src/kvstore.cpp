/*
 * Keeps a small JSON object in memory and mirrors it to one file. load() binds the store to its
 * path, and set() and erase() change memory only, so nothing reaches the disk until save() is
 * called.
 */
#include "zelvio/host/kvstore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"

namespace zv::host {

// Stores hold a few entries; a file far larger is not one.
constexpr std::size_t kMaxStoreBytes = 16 * 1024 * 1024;

Result<KvStore> KvStore::load(const std::filesystem::path& file, bool* damaged) {
  if (damaged) *damaged = false;
  KvStore s;
  s.file_ = file;
  ReadFault fault = ReadFault::None;
  auto text = read_regular_file(file, kMaxStoreBytes, &fault);
  if (!text) {
    // A missing file is a normal first start: the empty store returned still knows its path, so
    // save() can create it.
    if (fault == ReadFault::Missing) return s;
    // `damaged` separates bad content or a wrong kind of file from other read failures, which
    // leave it false.
    if (damaged) *damaged = fault == ReadFault::WrongKind;
    return fail(text.error());
  }
  if (text->empty()) return s;
  auto j = parse_json(*text);
  if (!j || !j->is_object()) {
    if (damaged) *damaged = true;
    return fail(j ? "store file is not a JSON object" : j.error());
  }
  s.data_ = std::move(*j);
  return s;
}

std::optional<json> KvStore::get(const std::string& key) const {
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void KvStore::set(const std::string& key, json value) { data_[key] = std::move(value); }

bool KvStore::erase(const std::string& key) { return data_.erase(key) > 0; }

std::vector<std::string> KvStore::keys() const {
  std::vector<std::string> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

Status KvStore::save() const {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) return fail(error_code_text(ec));
  // The mode keeps the stored values readable by their owner alone.
  return write_file_atomically(file_, dump_pretty(data_), 0600);
}

}  // namespace zv::host
