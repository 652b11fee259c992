// Step 31: stored media paths become relative to the catalogue root, so that a catalogue keeps
// working once its folder is moved, copied or opened from another workstation.
#include "v02_v31_paths.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "v02_v31_steps.h"
#include "zelvio/core/json.h"
#include "zelvio/core/log_text.h"
#include "zelvio/core/stored_path.h"
#include "zelvio/core/utf8.h"

namespace zv::catalog::migrations {

namespace {

// The code point at `i` in simple lower case, moving past it. A malformed byte stands for
// itself, not lowered, so that such paths still compare byte for byte.
char32_t next_lower_code_point(std::string_view s, std::size_t& i) {
  const Utf8Lead c = decode_utf8_lead(s, i, Utf8Reading::continuation_checked);
  i += c.size;
  return c.well_formed ? simple_lower_case(c.code_point) : c.code_point;
}

}  // namespace

std::string normalise_separators(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

bool is_absolute_path(std::string_view p) {
  return is_absolute_stored_path(p, BackslashRoot::relative);
}

std::optional<std::string> relative_to_root(std::string_view path, std::string_view root) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  std::size_t i = 0;
  std::size_t j = 0;
  while (j < root.size()) {
    if (i >= path.size()) return std::nullopt;
    if (next_lower_code_point(path, i) != next_lower_code_point(root, j)) return std::nullopt;
  }
  if (i >= path.size() || path[i] != '/') return std::nullopt;
  while (i < path.size() && path[i] == '/') ++i;
  if (i == path.size()) return std::nullopt;
  return std::string(path.substr(i));
}

namespace {

struct Counts {
  std::uint64_t converted = 0;
  std::uint64_t already_relative = 0;
  std::uint64_t orphans = 0;
};

using IdPath = std::pair<std::string, std::string>;

// Every row is read before the first update, so no cursor stays open on a changing table.
Result<std::vector<IdPath>> read_paths(sql::Db& db, const std::string& table,
                                       const std::string& column) {
  return db.query_all(
      fmt::format("SELECT id, {1} FROM {0} WHERE {1} IS NOT NULL AND {1} != ''", table, column), {},
      [](const sql::Row& r) -> Result<IdPath> {
        ZV_TRY(std::string id, r.get<std::string>(0));
        ZV_TRY(std::string path, r.get<std::string>(1));
        return IdPath{std::move(id), std::move(path)};
      });
}

Status set_path(sql::Db& db, const std::string& table, const std::string& column,
                const std::string& value, const std::string& id) {
  ZV_TRY_VOID(
      db.execute(fmt::format("UPDATE {} SET {} = ?1 WHERE id = ?2", table, column), {value, id}));
  return {};
}

std::optional<std::string> recorded_root(sql::Db& db) {
  auto value = db.query_value<std::string>("SELECT value FROM catalog_meta WHERE key = 'config'");
  if (!value.ok()) return std::nullopt;
  auto parsed = parse_json(*value);
  if (!parsed.ok()) {
    ZV_WARN(kLogTarget, "Migration v31: Erreur parse config JSON: {}", parsed.error());
    return std::nullopt;
  }
  const json& config = *parsed;
  if (!config.is_object()) return std::nullopt;
  auto it = config.find("root_path");
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return normalise_separators(it->get<std::string>());
}

Status photo_file_paths(sql::Db& db, const std::string& root, Counts& counts) {
  for (const char* column : {"raw_path", "proxy_path", "thumb_path"}) {
    ZV_TRY(auto rows, read_paths(db, "photos", column));
    for (const auto& [id, stored] : rows) {
      const std::string path = normalise_separators(stored);
      if (!is_absolute_path(path)) {
        ++counts.already_relative;
      } else if (auto rel = relative_to_root(path, root)) {
        ZV_TRY_VOID(set_path(db, "photos", column, *rel, id));
        ++counts.converted;
      } else {
        ZV_WARN(kLogTarget, "Migration v31: photo {} a un {} hors catalogue (orphelin) : {}", id,
                column, stored);
        ++counts.orphans;
      }
    }
  }
  return {};
}

// Cached thumbnails live in a cache folder of their own: only the file name is kept.
Status cached_thumbnails(sql::Db& db, Counts& counts) {
  ZV_TRY(auto rows, read_paths(db, "photos", "cached_thumbnail_path"));
  for (const auto& [id, stored] : rows) {
    const std::string path = normalise_separators(stored);
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
      ++counts.already_relative;
      continue;
    }
    const std::string name = path.substr(slash + 1);
    if (name.empty()) continue;
    ZV_TRY_VOID(set_path(db, "photos", "cached_thumbnail_path", name, id));
    ++counts.converted;
  }
  return {};
}

// Label images and watermarks outside the catalogue are the user's own files: kept, uncounted.
Status other_paths(sql::Db& db, const std::string& table, const std::string& column,
                   const std::string& root, Counts& counts) {
  if (!table_exists(db, table)) return {};
  ZV_TRY(auto rows, read_paths(db, table, column));
  for (const auto& [id, stored] : rows) {
    const std::string path = normalise_separators(stored);
    if (!is_absolute_path(path)) {
      ++counts.already_relative;
    } else if (auto rel = relative_to_root(path, root)) {
      ZV_TRY_VOID(set_path(db, table, column, *rel, id));
      ++counts.converted;
    }
  }
  return {};
}

}  // namespace

Status step_v31(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v31: Conversion chemins absolus → relatifs");
  // The root the catalogue recorded, not the folder it is opened from: the stored absolute
  // paths were written under that root, even when the folder has moved since.
  const std::optional<std::string> root = recorded_root(db);
  ZV_INFO(kLogTarget, "Migration v31: root_path détecté = {}", log::debug_optional(root));

  Counts counts;
  if (root) ZV_TRY_VOID(photo_file_paths(db, *root, counts));
  ZV_TRY_VOID(cached_thumbnails(db, counts));
  if (root) {
    ZV_TRY_VOID(other_paths(db, "custom_labels", "reference_image_path", *root, counts));
    ZV_TRY_VOID(other_paths(db, "export_recipes", "watermark_image_path", *root, counts));
  }
  ZV_TRY_VOID(record_version(db, 31));
  ZV_INFO(kLogTarget,
          "Migration v31 appliquée: {} chemins convertis, {} déjà relatifs, {} orphelins (hors "
          "catalogue)",
          counts.converted, counts.already_relative, counts.orphans);
  return {};
}

}  // namespace zv::catalog::migrations
