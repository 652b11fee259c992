#include "zelvio/receiver/projection.h"

#include <algorithm>
#include <cmath>

#include "zelvio/core/base64.h"
#include "zelvio/core/hashing/hashing.h"
#include "zelvio/core/utf8.h"

namespace zv::receiver {

namespace {

using namespace std::string_view_literals;

constexpr std::array kPhotos = {
    "sync_status"sv,     "current_sequence"sv, "last_edited_at"sv,        "raw_path"sv,
    "proxy_path"sv,      "thumb_path"sv,       "cached_thumbnail_path"sv, "sha256_proxy"sv,
    "proxy_generation"sv};
constexpr std::array kPatients = {"sync_status"sv,       "open_count"sv, "last_opened_at"sv,
                                  "last_specialty_id"sv, "is_demo"sv,    "profil_picture"sv};
constexpr std::array kSyncStatus = {"sync_status"sv};
constexpr std::array kLabels = {"sync_status"sv, "usage_count"sv};
// The password is this workstation's secret; align_smtp_passwords fills it locally.
constexpr std::array kSmtp = {"is_verified"sv, "password"sv};
constexpr std::array kRecipes = {"watermark_image_path"sv};

}  // namespace

bool is_replicated_table(std::string_view table) {
  return std::find(kReplicatedTables.begin(), kReplicatedTables.end(), table) !=
         kReplicatedTables.end();
}

std::span<const std::string_view> local_only_columns(std::string_view table) {
  if (table == "photos") return kPhotos;
  if (table == "patients") return kPatients;
  if (table == "sessions" || table == "export_settings" || table == "cabinet_settings")
    return kSyncStatus;
  if (table == "custom_labels") return kLabels;
  if (table == "smtp_configs") return kSmtp;
  if (table == "export_recipes") return kRecipes;
  return {};
}

bool is_local_only_column(std::string_view table, std::string_view column) {
  auto cols = local_only_columns(table);
  return std::find(cols.begin(), cols.end(), column) != cols.end();
}

Result<std::vector<std::string>> replicated_columns(sql::Db& conn, std::string_view table) {
  ZV_TRY(auto names, conn.query_all("PRAGMA table_info(" + std::string(table) + ")", {},
                                    [](const sql::Row& r) { return r.get<std::string>(1); }));
  std::erase_if(names, [&](const std::string& c) { return is_local_only_column(table, c); });
  return names;
}

Result<json> row_to_json(const sql::Row& row, const std::vector<std::string>& columns) {
  json o = json::object();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    ZV_TRY(sql::Value v, row.get<sql::Value>(int(i)));
    json& slot = o[columns[i]];
    switch (v.type()) {
      case sql::Value::Type::Null:
        slot = nullptr;
        break;
      case sql::Value::Type::Integer:
        slot = std::get<std::int64_t>(v.v);
        break;
      case sql::Value::Type::Real: {
        const double d = std::get<double>(v.v);
        slot = std::isfinite(d) ? json(d) : json(nullptr);
        break;
      }
      case sql::Value::Type::Text:
        slot = to_valid_utf8(std::get<std::string>(v.v));
        break;
      case sql::Value::Type::Blob: {
        const auto& b = std::get<sql::Blob>(v.v);
        slot = base64_encode(b.data(), b.size());
        break;
      }
    }
  }
  return o;
}

std::string row_digest(const json& row_object) {
  // json objects keep their keys in byte order already.
  hashing::Sha256 h;
  for (auto it = row_object.begin(); it != row_object.end(); ++it) {
    if (it.key() == "updated_at") continue;
    h.update(it.key());
    h.update("\x1F", 1);
    h.update(it.value().dump(-1, ' ', false, json::error_handler_t::replace));
    h.update("\x1E", 1);
  }
  return h.finalize_hex();
}

}  // namespace zv::receiver
