#include "patient_record_reader.h"
#include "zelvio/catalog/patients.h"

namespace zv::catalog {

namespace {

template <class T>
RecordField field(const char* key, bool required, T& out) {
  return {key, required, [&out](const json& v) -> Status {
            ZV_TRY(out, read_value<T>(v));
            return {};
          }};
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

}  // namespace

RecordField text_field(const char* key, std::string& out) { return field(key, true, out); }
RecordField opt_text_field(const char* key, std::optional<std::string>& out) {
  return field(key, false, out);
}
RecordField opt_bool_field(const char* key, std::optional<bool>& out) {
  return field(key, false, out);
}

Status read_record(const json& j, std::string_view name, const std::vector<RecordField>& fields,
                   std::size_t min_elements) {
  if (j.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    // The object keeps its members in byte order of their keys.
    for (auto it = j.begin(); it != j.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (it.key() != fields[i].key) continue;
        ZV_TRY_VOID(fields[i].take(it.value()));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return fail(missing_field(fields[i].key));
    return {};
  }
  if (j.is_array()) {
    const std::size_t n = j.size();
    const std::size_t need = min_elements ? min_elements : fields.size();
    const std::string expected =
        "struct " + std::string(name) + " with " + std::to_string(fields.size()) + " elements";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= n) {
        if (i < need) return fail(invalid_length(n, expected));
        break;
      }
      ZV_TRY_VOID(fields[i].take(j[i]));
    }
    if (n > fields.size()) return fail(invalid_length(n, "fewer elements in array"));
    return {};
  }
  return fail(invalid_type(j, "struct " + std::string(name)));
}

Result<CreatePatientParams> CreatePatientParams::from_json(const json& j) {
  CreatePatientParams p;
  ZV_TRY_VOID(read_record(
      j, "CreatePatientParams",
      {opt_text_field("id", p.id), text_field("nom", p.nom), text_field("prenom", p.prenom),
       opt_text_field("dateNaissance", p.date_naissance), opt_text_field("email", p.email),
       opt_text_field("telephone", p.telephone), opt_text_field("notes", p.notes),
       opt_text_field("externalId", p.external_id),
       opt_text_field("externalSystem", p.external_system), opt_bool_field("isDemo", p.is_demo)}));
  return p;
}

Result<EnsurePatientParams> EnsurePatientParams::from_json(const json& j) {
  EnsurePatientParams p;
  ZV_TRY_VOID(read_record(
      j, "EnsurePatientParams",
      {text_field("id", p.id), text_field("nom", p.nom), text_field("prenom", p.prenom),
       opt_text_field("dateNaissance", p.date_naissance),
       opt_text_field("externalId", p.external_id),
       opt_text_field("externalSystem", p.external_system), opt_bool_field("isDemo", p.is_demo)}));
  return p;
}

Result<UpdatePatientParams> UpdatePatientParams::from_json(const json& j) {
  UpdatePatientParams p;
  ZV_TRY_VOID(read_record(
      j, "UpdatePatientParams",
      {text_field("id", p.id), opt_text_field("nom", p.nom), opt_text_field("prenom", p.prenom),
       opt_text_field("dateNaissance", p.date_naissance), opt_text_field("email", p.email),
       opt_text_field("telephone", p.telephone), opt_text_field("notes", p.notes),
       opt_text_field("externalId", p.external_id),
       opt_text_field("externalSystem", p.external_system)}));
  return p;
}

Result<ProfileSourceHint> ProfileSourceHint::from_json(const json& j) {
  ProfileSourceHint h;
  ZV_TRY_VOID(read_record(
      j, "ProfileSourceHint",
      {text_field("patientId", h.patient_id), text_field("originalPath", h.original_path)}));
  return h;
}

}  // namespace zv::catalog
