/*
 * Turns JSON arguments into typed parameter records. Each from_json binds keys to the members of a
 * local record, lets read_record fill them, and returns the record only if that succeeded, so a
 * caller never sees a half-read one. The order of a field list matters, since read_record's array
 * form goes by position.
 */
#include "zelvio/catalog/patients/patients.h"
#include "zelvio/core/record_reader.h"

namespace zv::catalog {

// The id may be absent, in which case patient_create draws a new UUID.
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

// Here the id is required, because patient_ensure_exists looks the patient up by it.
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

// Only the id is required: a member left empty here makes patient_update keep the stored column.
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
