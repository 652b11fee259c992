/*
 * Turns the JSON argument records of sessions, specialities and clinical cases into typed structs.
 * Each from_json starts from an empty struct and gives read_record a list pairing JSON keys with
 * references to its members, so a successful read fills the struct in place. A failed read returns
 * its error and no half-filled struct gets out. The keys are camelCase and belong to the contract
 * with the caller, while the members can be renamed freely.
 */
#include "zelvio/catalog/patients/clinical_cases.h"
#include "zelvio/catalog/patients/disciplines.h"
#include "zelvio/catalog/patients/sessions.h"
#include "zelvio/core/record_reader.h"

namespace zv::catalog {

// When classIds is left out, p.class_ids stays empty and session_create stores NULL for the
// classes.
Result<CreateSessionParams> CreateSessionParams::from_json(const json& j) {
  CreateSessionParams p;
  ZV_TRY_VOID(read_record(
      j, "CreateSessionParams",
      {text_field("patientId", p.patient_id), opt_text_field("title", p.title),
       opt_text_field("notes", p.notes), opt_text_field("treatmentType", p.treatment_type),
       opt_text_field("treatmentPhase", p.treatment_phase),
       opt_text_field("specialtyId", p.specialty_id), opt_text_field("scenarioId", p.scenario_id),
       typed_field("classIds", false, p.class_ids)},
      6));
  return p;
}

// specialtyId is optional because its absence has a meaning: session_set_specialty then writes
// NULL.
Result<SetSessionSpecialtyParams> SetSessionSpecialtyParams::from_json(const json& j) {
  SetSessionSpecialtyParams p;
  ZV_TRY_VOID(read_record(
      j, "SetSessionSpecialtyParams",
      {text_field("sessionId", p.session_id), opt_text_field("specialtyId", p.specialty_id)}));
  return p;
}

Result<CreateSpecialityParams> CreateSpecialityParams::from_json(const json& j) {
  CreateSpecialityParams p;
  ZV_TRY_VOID(read_record(
      j, "CreateSpecialityParams",
      {text_field("label", p.label), text_field("color", p.color),
       typed_field("sortOrder", false, p.sort_order), opt_text_field("onArchived", p.on_archived)},
      3));
  return p;
}

Result<RenameSpecialityParams> RenameSpecialityParams::from_json(const json& j) {
  RenameSpecialityParams p;
  ZV_TRY_VOID(read_record(j, "RenameSpecialityParams",
                          {text_field("id", p.id), text_field("label", p.label)}));
  return p;
}

// photoIds is marked required (true), so a case cannot be created without sending the list.
Result<CreateClinicalCaseParams> CreateClinicalCaseParams::from_json(const json& j) {
  CreateClinicalCaseParams p;
  ZV_TRY_VOID(read_record(j, "CreateClinicalCaseParams",
                          {text_field("title", p.title), text_field("specialtyId", p.specialty_id),
                           typed_field("photoIds", true, p.photo_ids)}));
  return p;
}

// photoIds is marked optional (false) here, so a title can be changed without sending the photos
// again.
Result<UpdateClinicalCaseParams> UpdateClinicalCaseParams::from_json(const json& j) {
  UpdateClinicalCaseParams p;
  ZV_TRY_VOID(read_record(j, "UpdateClinicalCaseParams",
                          {text_field("caseId", p.case_id), opt_text_field("title", p.title),
                           opt_text_field("specialtyId", p.specialty_id),
                           typed_field("photoIds", false, p.photo_ids)}));
  return p;
}

}  // namespace zv::catalog
