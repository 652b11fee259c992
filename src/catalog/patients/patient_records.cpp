// The JSON forms of a patient row and the rules on patient ids.
#include <sys/stat.h>

#include "row_json.h"
#include "zelvio/catalog/patients/patients.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/photo_files.h"

namespace zv::catalog {

namespace {

// The picture file's modification time in whole seconds since 1970, read at each call so
// that the page reloads a replaced picture; null when it cannot be read.
json profile_version(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return nullptr;
  return std::int64_t(st.st_mtim.tv_sec);
}

// Columns shared by the record and the list entry, up to and including the open count; the
// record has `notes` after `telephone`, which shifts the rest by one.
Result<json> read_patient_columns(const sql::Row& r, const fs::path& media, bool with_notes) {
  const int k = with_notes ? 1 : 0;
  ZV_TRY(json o, patient_core_fields(r, k));
  ZV_TRY(auto picture, r.get<std::optional<std::string>>(11 + k));
  ZV_TRY(auto open_count, r.get<std::int32_t>(12 + k));
  ZV_TRY(auto last_specialty_id, r.get<std::optional<std::string>>(13 + k));
  if (with_notes) {
    ZV_TRY(auto notes, r.get<std::optional<std::string>>(6));
    o["notes"] = opt_json<json>(notes);
  }
  json path = nullptr, version = nullptr;
  if (picture) {
    const fs::path file = patient_profile_dir(media, o["id"].get<std::string>()) / *picture;
    path = file.string();
    version = profile_version(file);
  }
  o["profilPicture"] = opt_json<json>(picture);
  o["profilPicturePath"] = std::move(path);
  o["profilVersion"] = std::move(version);
  o["openCount"] = open_count;
  o["lastSpecialtyId"] = opt_json<json>(last_specialty_id);
  return o;
}

}  // namespace

Status check_patient_id(std::string_view id) {
  if (is_plain_component(id)) return {};
  return fail(
      "Identifiant de patient invalide : il doit être non vide, sans « / », « \\ » ni « : », "
      "et ne peut être « . » ni « .. »");
}

std::string normalize_external_system(std::string_view system) {
  return to_lower_unicode(trim_unicode(system));
}

fs::path patient_profile_dir(const fs::path& media_path, const std::string& patient_id) {
  return profile_folder(media_path, patient_id);
}

Result<json> read_patient_record(const sql::Row& r, const fs::path& media_path) {
  ZV_TRY(json o, read_patient_columns(r, media_path, true));
  ZV_TRY(auto last_opened_at, r.get<std::optional<std::string>>(15));
  o["lastOpenedAt"] = opt_json<json>(last_opened_at);
  return o;
}

Result<json> read_patient_list_row(const sql::Row& r, const fs::path& media_path) {
  return read_patient_columns(r, media_path, false);
}

}  // namespace zv::catalog
