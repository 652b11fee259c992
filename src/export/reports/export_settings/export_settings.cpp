/*
 * Reads and writes rows of export_settings through a guard from lock_settings, which holds the
 * open catalogue for as long as it is kept. Ordinary values go through one upsert; the watermark
 * key has its own setter, since its value must agree with an image file on disk. Both watermark
 * functions end in materialize_watermark_file, which turns the stored value into a local file
 * named by its digest, so a workstation that only has the row can rebuild the image. The command
 * handlers at the end unpack arguments and pass results on.
 */
#include "export_settings.h"

#include <cctype>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/cmd/command.h"
#include "zelvio/core/ascii.h"
#include "zelvio/core/base64.h"
#include "zelvio/core/files.h"
#include "zelvio/core/hashing/hashing.h"
#include "zelvio/core/text.h"
#include "zelvio/export/reports/reports.h"
#include "zelvio/host/paths.h"

namespace zv::reports {
namespace fs = std::filesystem;
namespace {

constexpr const char* kWatermarkKey = "watermark_image";
// The Base64 text of the largest image.
constexpr std::size_t kMaxWatermarkText = (kMaxWatermarkBytes + 2) / 3 * 4;

// The table is created under the same guard that is returned, so callers can query at once. Keep
// the guard alive for every use of the connection.
Result<catalog::CatalogGuard> lock_settings(catalog::CatalogState& state) {
  ZV_TRY(catalog::CatalogGuard g, catalog::lock_open_catalog(state));
  ZV_TRY_VOID(catalog::ensure_export_settings_table((*g)->conn));
  return g;
}

Result<std::optional<std::string>> query_export_setting(sql::Db& db, const std::string& key) {
  return db.query_optional("SELECT value FROM export_settings WHERE id = ?1", {key},
                           [](const sql::Row& r) { return r.get<std::string>(0); });
}

// The read and the write belong under one guard: the comparison means nothing if another writer
// can come between them.
Status upsert_export_setting(sql::Db& db, const std::string& key, const json& value) {
  const std::string text = dump_compact(value);  // object keys come out in byte order
  ZV_TRY(auto current, query_export_setting(db, key));
  // Returning here leaves updated_at and sync_status as they were; a write would mark an unchanged
  // row pending again.
  if (current && *current == text) return {};
  auto w = db.execute(
      "INSERT INTO export_settings (id, value, updated_at, sync_status) VALUES (?1, ?2, "
      "datetime('now'), 'pending') ON CONFLICT(id) DO UPDATE SET value = excluded.value, "
      "updated_at = datetime('now'), sync_status = 'pending'",
      {key, text});
  if (!w) return std::move(w).take_error();
  return {};
}

Result<fs::path> watermarks_folder() {
  ZV_TRY(fs::path base, host::app_data_dir());
  const fs::path folder = base / "watermarks";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  return folder;
}

// Drops whatever is not a hex digit, so no separator or dot from a stored digest reaches a file
// name: "AB-12/zz" gives "AB12". Case is kept.
std::string hex_digits(const std::string& text) {
  std::string out;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) out += c;
  return out;
}

// The text after the last "." of the last component; none for a leading-dot-only name.
std::string path_extension(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  // ".png" gives nothing, "a.tar.gz" gives "gz", and "photo." gives an empty text through substr.
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

}  // namespace

std::string normalize_watermark_ext(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Counts the characters kept, not those read: "J.P-EG2000" gives "jpeg2".
    if (out.size() == 5) break;
    // isalnum depends on the locale, so the 0x80 test keeps the result to ASCII.
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80)
      out += ascii_lower(c);
  }
  return out.empty() ? "png" : out;
}

Result<std::optional<fs::path>> materialize_watermark_file(const fs::path& folder,
                                                           const json& value) {
  using None = std::optional<fs::path>;
  // A value of the wrong shape gives none, while data that is present but unusable gives an error
  // further down.
  if (!value.is_object()) return None{};
  auto sha = value.find("sha256");
  auto data = value.find("data");
  if (sha == value.end() || data == value.end() || !sha->is_string() || !data->is_string())
    return None{};
  const std::string digits = hex_digits(sha->get<std::string>());
  if (digits.empty()) return None{};
  auto ext = value.find("ext");
  const std::string extension = normalize_watermark_ext(
      ext != value.end() && ext->is_string() ? ext->get<std::string>() : "png");
  const fs::path file = folder / (digits + "." + extension);
  std::error_code ec;
  // The name carries the digest, so a file already there answers without decoding the text. If the
  // test itself fails, exists returns false and the work goes on to the write.
  if (fs::exists(file, ec)) return None{file};
  const std::string& text = data->get_ref<const std::string&>();
  // A row from elsewhere is outside input: bounded, and written only when it is the image
  // its digest names, so that a wrong file is never kept for good under that name.
  if (text.size() > kMaxWatermarkText)
    return fail("Image du filigrane illisible : données trop volumineuses");
  auto bytes = base64_decode(text);
  if (!bytes) return fail("Image du filigrane illisible : Base64 invalide");
  // The text bound alone is not exact: 5592408 characters can carry 4194306 bytes, two more than
  // allowed.
  if (bytes->size() > kMaxWatermarkBytes)
    return fail("Image du filigrane illisible : données trop volumineuses");
  const std::span<const std::uint8_t> view(bytes->data(), bytes->size());
  // The stored digest may be in capitals, hence the lower-casing. One that is not 64 digits long
  // never matches.
  if (hashing::sha256_hex(view) != ascii_lower_text(digits))
    return fail("Image du filigrane illisible : empreinte différente");
  const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The exists test above accepts whatever bears this name, so a partly written file must not
  // appear under it.
  ZV_TRY_VOID(write_file_atomically(file, raw));
  return None{file};
}

Result<json> export_settings_get(catalog::CatalogState& state) {
  ZV_TRY(auto g, lock_settings(state));
  ZV_TRY(auto rows,
         (*g)->conn.query_all("SELECT id, value FROM export_settings", {},
                              [](const sql::Row& r) -> Result<std::pair<std::string, std::string>> {
                                ZV_TRY(auto id, r.get<std::string>(0));
                                ZV_TRY(auto v, r.get<std::string>(1));
                                return std::pair{std::move(id), std::move(v)};
                              }));
  json out = json::object();
  for (auto& [id, text] : rows) {
    auto v = parse_json(text);
    // A row whose text is not JSON is left out, so one bad value does not hide the other settings.
    if (!v) continue;
    // Removes up to 5.6 MB of Base64 from the answer; the other fields stay, and callers get the
    // image through its path.
    if (id == kWatermarkKey && v->is_object()) v->erase("data");
    out[id] = std::move(v).value();
  }
  return out;
}

Status export_settings_set(catalog::CatalogState& state, const std::string& key,
                           const json& value) {
  // Refused before the lock is taken: a value set here would skip the size check, the digest and
  // the local file.
  if (key == kWatermarkKey)
    return fail("L'image du filigrane passe par export_settings_set_watermark_image");
  ZV_TRY(auto g, lock_settings(state));
  return upsert_export_setting((*g)->conn, key, value);
}

Result<std::string> export_settings_set_watermark_image(catalog::CatalogState& state,
                                                        const std::string& path) {
  // Asking for one byte beyond the limit lets a file of 4194305 bytes be told from one of exactly
  // 4194304.
  auto bytes = read_regular_file(path, kMaxWatermarkBytes + 1);
  if (!bytes) return fail("Image du filigrane illisible : " + bytes.error());
  if (bytes->size() > kMaxWatermarkBytes)
    return fail("Image du filigrane trop lourde pour être partagée (4 Mo au plus)");
  const fs::path p(path);
  ordered_json value;
  value["data"] = base64_encode(*bytes);
  value["ext"] = normalize_watermark_ext(path_extension(p));
  value["name"] = p.filename().string();
  value["sha256"] = hashing::sha256_hex(std::string_view(*bytes));
  // A file name may hold bytes that are not UTF-8, on which a plain dump throws; here they are
  // replaced. Parsing back into json also sorts the keys.
  const json plain = json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace));
  ZV_TRY(fs::path folder, watermarks_folder());
  // The file comes before the row, so a failure here leaves the stored setting unchanged. No lock
  // is held during this disk work.
  ZV_TRY(auto file, materialize_watermark_file(folder, plain));
  if (!file) return fail("Image du filigrane illisible");
  ZV_TRY(auto g, lock_settings(state));
  ZV_TRY_VOID(upsert_export_setting((*g)->conn, kWatermarkKey, plain));
  return file->string();
}

Result<std::optional<std::string>> export_settings_watermark_image_path(
    catalog::CatalogState& state) {
  using None = std::optional<std::string>;
  // Declared outside the block so that the value outlives the guard, which is released before any
  // file is touched.
  std::optional<json> value;
  {
    ZV_TRY(auto g, lock_settings(state));
    ZV_TRY(auto text, query_export_setting((*g)->conn, kWatermarkKey));
    if (!text) return None{};
    auto parsed = parse_json(*text);
    // Unparsable text counts as no watermark, as a missing row does.
    if (!parsed) return None{};
    value = std::move(parsed).value();
  }
  ZV_TRY(fs::path folder, watermarks_folder());
  ZV_TRY(auto file, materialize_watermark_file(folder, *value));
  if (!file) return None{};
  return None{file->string()};
}

namespace {

using cmd::Ctx;

Result<json> cmd_get(Ctx& c) {
  auto state = c.state<catalog::CatalogState>("state");
  return export_settings_get(*state);
}

Result<json> cmd_set(Ctx& c) {
  auto state = c.state<catalog::CatalogState>("state");
  auto key = c.req<std::string>("key");
  auto value = c.req<json>("value");
  return cmd::answer(export_settings_set(*state, key, value));
}

Result<json> cmd_set_watermark(Ctx& c) {
  auto state = c.state<catalog::CatalogState>("state");
  auto path = c.req<std::string>("path");
  return cmd::answer(export_settings_set_watermark_image(*state, path));
}

Result<json> cmd_watermark_path(Ctx& c) {
  auto state = c.state<catalog::CatalogState>("state");
  auto r = export_settings_watermark_image_path(*state);
  if (!r) return std::move(r).take_error();
  // No image is an answer, null, and not an error.
  return *r ? json(**r) : json(nullptr);
}

}  // namespace

// Callers use the quoted names, so a handler can be renamed freely but its string cannot.
void register_export_settings_commands(cmd::Registry& r) {
  r.add("export_settings_get", cmd::Mode::Sync, cmd_get);
  r.add("export_settings_set", cmd::Mode::Sync, cmd_set);
  r.add("export_settings_set_watermark_image", cmd::Mode::Sync, cmd_set_watermark);
  r.add("export_settings_watermark_image_path", cmd::Mode::Sync, cmd_watermark_path);
}

}  // namespace zv::reports
