#include "zelvio/settings/capture_settings.h"

#include <mutex>

#include "settings_file.h"
#include "zelvio/settings/commands.h"
#include "zelvio/settings/config_path.h"

namespace zv::settings {
namespace {

constexpr const char* kFileName = "capture_settings.json";
using Mode = OrientationOverride::Mode;

constexpr std::pair<Mode, const char*> kModeNames[] = {
    {Mode::Auto, "Auto"}, {Mode::Force, "Force"}, {Mode::RotateFromExif, "RotateFromExif"}};

// Serialises every write of the file, and the read-change-write of a merge, in this process.
std::mutex g_capture_m;

Status write_unlocked(const CaptureSettings& settings) {
  ZV_TRY(auto dir, config_dir());
  if (auto w = write_settings_text(dir / kFileName, settings_text(settings.to_json())); !w)
    return fail("Erreur écriture capture_settings: " + w.error());
  return {};
}

}  // namespace

Result<OrientationOverride> OrientationOverride::from_json(const json& j) {
  const json* mode = nullptr;
  const json* value = nullptr;
  if (j.is_array()) {
    if (j.size() != 2)
      return fail("invalid length " + std::to_string(j.size()) +
                  ", expected adjacently tagged enum OrientationOverride");
    mode = &j[0];
    value = &j[1];
  } else {
    if (!j.is_object()) return fail(invalid_type(j, "adjacently tagged enum OrientationOverride"));
    auto m = j.find("mode");
    if (m == j.end()) return fail(missing_field("mode"));
    mode = &*m;
    auto v = j.find("value");
    if (v != j.end()) value = &*v;
  }
  OrientationOverride o;
  ZV_TRY(o.mode, read_variant(*mode, kModeNames));
  if (o.mode == Mode::Auto) {
    if (value && !value->is_null()) return fail(invalid_type(*value, "unit variant"));
    return o;
  }
  if (!value) return fail(missing_field("value"));
  ZV_TRY(o.value, read_value<std::int32_t>(*value));
  return o;
}

void write_orientation_override(const OrientationOverride& o, ordered_json& out) {
  out = ordered_json::object();
  out["mode"] = variant_name(o.mode, kModeNames);
  if (o.mode != Mode::Auto) out["value"] = o.value;
}

ordered_json OrientationOverride::to_json() const {
  ordered_json j;
  write_orientation_override(*this, j);
  return j;
}

Result<CaptureSettings> CaptureSettings::from_json(const json& j) {
  CaptureSettings s;
  if (j.is_array()) {
    if (j.size() != 5)
      return fail("invalid length " + std::to_string(j.size()) +
                  ", expected struct CaptureSettings with 5 elements");
    ZV_TRY(s.orientation_override, read_value<OrientationOverride>(j[0]));
    ZV_TRY(s.apply_to_ftp, read_value<bool>(j[1]));
    ZV_TRY(s.apply_to_ccapi, read_value<bool>(j[2]));
    ZV_TRY(s.last_acquisition_method, read_value<std::optional<std::string>>(j[3]));
    ZV_TRY(s.hotfolder_watch_path, read_value<std::optional<std::string>>(j[4]));
    return s;
  }
  FieldReader r(j, "struct CaptureSettings");
  r.req("orientationOverride", s.orientation_override)
      .req("applyToFtp", s.apply_to_ftp)
      .req("applyToCcapi", s.apply_to_ccapi)
      .req("lastAcquisitionMethod", s.last_acquisition_method)
      .req("hotfolderWatchPath", s.hotfolder_watch_path);
  return r.finish(s);
}

ordered_json CaptureSettings::to_json() const {
  ordered_json j = ordered_json::object();
  write_orientation_override(orientation_override, j["orientationOverride"]);
  j["applyToFtp"] = apply_to_ftp;
  j["applyToCcapi"] = apply_to_ccapi;
  j["lastAcquisitionMethod"] =
      last_acquisition_method ? ordered_json(*last_acquisition_method) : ordered_json(nullptr);
  j["hotfolderWatchPath"] =
      hotfolder_watch_path ? ordered_json(*hotfolder_watch_path) : ordered_json(nullptr);
  return j;
}

Result<CaptureSettings> read_capture_settings() {
  ZV_TRY(auto dir, config_dir());
  const auto path = dir / kFileName;
  if (!settings_file_exists(path)) return CaptureSettings{};
  auto loaded = load_settings_record<CaptureSettings>(path);
  if (!loaded) return fail("Erreur lecture capture_settings: " + loaded.error());
  Result<CaptureSettings> parsed = std::move(loaded).value();
  if (!parsed) return fail("Erreur parse capture_settings: " + parsed.error());
  return parsed;
}

Status update_capture_settings_body(const CaptureSettings& settings) {
  std::lock_guard l(g_capture_m);
  return write_unlocked(settings);
}

Result<CaptureSettings> merge_capture_settings(const json& given) {
  ZV_TRY(CaptureSettings next, CaptureSettings::from_json(given));
  std::lock_guard l(g_capture_m);
  ZV_TRY_VOID(config_dir());
  // A damaged file is replaced whole, as before: the given keys and the defaults.
  CaptureSettings stored = read_capture_settings().value_or(CaptureSettings{});
  if (given.is_object()) {
    if (!given.contains("lastAcquisitionMethod"))
      next.last_acquisition_method = stored.last_acquisition_method;
    if (!given.contains("hotfolderWatchPath"))
      next.hotfolder_watch_path = stored.hotfolder_watch_path;
  }
  ZV_TRY_VOID(write_unlocked(next));
  return next;
}

namespace {

Result<ordered_json> cmd_get_capture_settings(cmd::Ctx&) {
  ZV_TRY(CaptureSettings s, read_capture_settings());
  return to_answer(s.to_json());
}

Result<ordered_json> cmd_update_capture_settings(cmd::Ctx& c) {
  // The record is checked first; its raw object tells which keys the caller gave.
  c.req<CaptureSettings>("settings");
  auto given = c.req<json>("settings");
  ZV_TRY(CaptureSettings stored, merge_capture_settings(given));
  return to_answer(stored.to_json());
}

}  // namespace

void register_capture_settings_commands(cmd::Registry& r) {
  r.add("get_capture_settings", cmd::Mode::Sync, &cmd_get_capture_settings);
  r.add("update_capture_settings", cmd::Mode::Sync, &cmd_update_capture_settings);
}

}  // namespace zv::settings
