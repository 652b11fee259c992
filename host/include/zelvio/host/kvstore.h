// Key-value store files: one JSON object per file, loaded whole and saved whole. Used for the
// per-user stores (saved credentials, camera profiles).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::host {

class KvStore {
 public:
  // A missing file is an empty store; a damaged one is an error, and sets `*damaged` when the
  // file is there but holds no store (not JSON, not an object, not a regular file, too large).
  static Result<KvStore> load(const std::filesystem::path& file, bool* damaged = nullptr);

  std::optional<json> get(const std::string& key) const;
  void set(const std::string& key, json value);
  bool erase(const std::string& key);
  std::vector<std::string> keys() const;
  // Writes the whole store (through a temporary file and a rename), owner-only.
  Status save() const;
  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
  json data_ = json::object();
};

}  // namespace zv::host
