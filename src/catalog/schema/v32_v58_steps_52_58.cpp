// Steps 52 to 60: the mail password, the pushes to the practice software, the profile
// picture's source photo, the X-ray speciality, the orthodontic classes, shared clinical
// cases, the rows' sync bases and the line breaks of the laboratory templates.
#include <optional>
#include <string>

#include "lab_templates.h"
#include "v32_v58_steps.h"
#include "zelvio/catalog/schema/classes_settings.h"
#include "zelvio/catalog/schema/radios_speciality.h"

namespace zv::catalog::migrations {

namespace {

// Steps 52 to 54: one column added when the column test finds it missing.
Status add_one_column(sql::Db& db, const char* table, const char* column, const char* alter) {
  ZV_TRY(bool present, column_exists(db, table, column));
  if (!present) ZV_TRY_VOID(db.exec(alter));
  return {};
}

// The fixed creation time of the delivered classes: a class still carrying it in updated_at
// was never edited (step 57 relies on it).
constexpr const char* kClassSeedTime = "2026-01-01 00:00:00";

struct BuiltinClass {
  const char* id;
  const char* label;
};

constexpr BuiltinClass kBuiltinClasses[] = {
    {"cls_classe_1", "Classe I"},
    {"cls_classe_2", "Classe II"},
    {"cls_classe_3", "Classe III"},
    {"cls_c1_malpo_beance_surplomb", "Classe I malpo + béance / surplomb"},
    {"cls_c1_malpo_supra", "Classe I malpo + supra"},
    {"cls_c1_malpo_ddm", "Classe I seulement malpo (D.D.M)"},
    {"cls_c2_1_surplomb_beance", "Classe II/1 surplomb / béance"},
    {"cls_c2_2_supra", "Classe II/2 supra"},
    {"cls_c2_malpo_ddm", "Classe II seulement malpo (D.D.M)"},
    {"cls_c3_malpo_beance", "Classe III malpo + béance"},
    {"cls_c3_malpo_supra", "Classe III malpo + supra"},
    {"cls_c3_articule_inverse", "Classe III articulé inversé"},
    {"cls_deglutition_atypique", "Déglutition atypique"},
    {"cls_respiration_orale", "Respiration orale"},
    {"cls_agenesies", "Agénésies"},
    {"cls_canines_incluses", "Canines incluses"},
};

}  // namespace

Status step_v52(sql::Db& db, const StepContext&) {
  ZV_TRY_VOID(add_one_column(db, "smtp_configs", "password",
                             "ALTER TABLE smtp_configs ADD COLUMN password TEXT"));
  ZV_TRY_VOID(record_version(db, 52));
  ZV_INFO(kLogTarget, "Migration v52 appliquée: colonne du mot de passe SMTP");
  return {};
}

Status step_v53(sql::Db& db, const StepContext&) {
  ZV_TRY_VOID(
      add_one_column(db, "photos", "pvs_sent", "ALTER TABLE photos ADD COLUMN pvs_sent TEXT"));
  ZV_TRY_VOID(record_version(db, 53));
  ZV_INFO(kLogTarget,
          "Migration v53 appliquée: envois au logiciel de gestion retenus sur la photo");
  return {};
}

Status step_v54(sql::Db& db, const StepContext&) {
  ZV_TRY_VOID(add_one_column(db, "patients", "profil_source_photo_id",
                             "ALTER TABLE patients ADD COLUMN profil_source_photo_id TEXT"));
  ZV_TRY_VOID(record_version(db, 54));
  ZV_INFO(kLogTarget,
          "Migration v54 appliquée: photo source de la photo de profil retenue sur le patient");
  return {};
}

Status step_v55(sql::Db& db, const StepContext&) {
  if (!catalog::find_radios_speciality(db)) {
    // After every existing row, archived and deleted ones included.
    ZV_TRY_VOID(db.exec(
        "INSERT OR IGNORE INTO specialities (id, label, color, sort_order) VALUES ('radios', "
        "'Radios', '#60A5FA', (SELECT COALESCE(MAX(sort_order), -1) + 1 FROM specialities))"));
  }
  ZV_TRY_VOID(record_version(db, 55));
  ZV_INFO(kLogTarget, "Migration v55 appliquée: type de séance « Radios »");
  return {};
}

Status step_v56(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v56: classes orthodontiques des séances");
  ZV_TRY_VOID(
      db.exec("CREATE TABLE IF NOT EXISTS classes ("
              "id TEXT PRIMARY KEY, "
              "label TEXT NOT NULL, "
              "sort_order INTEGER NOT NULL DEFAULT 0, "
              "is_archived INTEGER NOT NULL DEFAULT 0, "
              "created_at TEXT NOT NULL DEFAULT (datetime('now')), "
              "updated_at TEXT NOT NULL DEFAULT (datetime('now')));\n"
              "DROP TRIGGER IF EXISTS trg_classes_updated;\n" +
              guarded_touch_trigger("classes", IfExists::Fail) +
              "DROP TRIGGER IF EXISTS trg_classes_tombstone;\n" +
              tombstone_trigger("classes", IfExists::Fail) +
              "CREATE TABLE IF NOT EXISTS cabinet_settings ("
              "id TEXT PRIMARY KEY, "
              "value TEXT NOT NULL, "
              "updated_at TEXT NOT NULL DEFAULT (datetime('now')), "
              "sync_status TEXT DEFAULT 'pending');\n"
              "DROP TRIGGER IF EXISTS trg_cabinet_settings_updated;\n" +
              guarded_touch_trigger("cabinet_settings", IfExists::Fail) +
              "DROP TRIGGER IF EXISTS trg_cabinet_settings_tombstone;\n" +
              tombstone_trigger("cabinet_settings", IfExists::Fail)));

  // A delivered class that the practice deleted (it left a tombstone) stays deleted.
  for (int order = 0; const BuiltinClass& c : kBuiltinClasses) {
    ZV_TRY_VOID(db.execute(
        "INSERT OR IGNORE INTO classes (id, label, sort_order, created_at, updated_at) SELECT "
        "?1, ?2, ?3, ?4, ?4 WHERE NOT EXISTS (SELECT 1 FROM sync_tombstones WHERE table_name = "
        "'classes' AND record_id = ?1)",
        c.id, c.label, order++, kClassSeedTime));
  }

  ZV_TRY(std::int64_t has_class_ids,
         db.query_value<std::int64_t>(
             "SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = 'class_ids'"));
  if (has_class_ids < 1) ZV_TRY_VOID(db.exec("ALTER TABLE sessions ADD COLUMN class_ids TEXT"));
  ZV_TRY_VOID(record_version(db, 56));
  ZV_INFO(kLogTarget, "Migration v56 appliquée: classes orthodontiques");
  return {};
}

Status step_v57(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v57: classes livrées qui étaient des spécialités");
  std::int64_t removed = 0;
  if (!read_classes_enabled(db)) {
    struct Withdrawn {
      const char* id;
      const char* label;
    };
    for (const Withdrawn& c : {Withdrawn{"cls_cas_chirurgical", "Cas chirurgical"},
                               Withdrawn{"cls_parodontie", "Parodontie"}}) {
      // Only when never edited and used by no session; a class_ids value that is not valid
      // JSON counts as an empty list.
      ZV_TRY(std::int64_t n,
             db.execute("DELETE FROM classes WHERE id = ?1 AND label = ?2 AND is_archived = 0 "
                        "AND updated_at = ?3 AND NOT EXISTS (SELECT 1 FROM sessions s, "
                        "json_each((CASE WHEN json_valid(s.class_ids) THEN s.class_ids ELSE "
                        "'[]' END)) j WHERE s.class_ids IS NOT NULL AND j.value = ?1)",
                        c.id, c.label, kClassSeedTime));
      removed += n;
    }
  }
  ZV_TRY_VOID(record_version(db, 57));
  ZV_INFO(kLogTarget, "Migration v57 appliquée: {} classe(s) livrée(s) retirée(s)", removed);
  return {};
}

Status step_v58(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v58: cas cliniques partagés entre les postes");
  std::int64_t carried = 0;
  ZV_TRY(std::int64_t has_photo_ids,
         db.query_value<std::int64_t>("SELECT COUNT(*) FROM pragma_table_info('clinical_cases') "
                                      "WHERE name = 'photo_ids'"));
  if (has_photo_ids == 0) {
    // The old touch trigger goes first, so that the fill below stamps each case once.
    ZV_TRY_VOID(
        db.exec("DROP TRIGGER IF EXISTS trg_clinical_cases_updated;\n"
                "ALTER TABLE clinical_cases ADD COLUMN photo_ids TEXT NOT NULL DEFAULT '[]';\n"));
    ZV_TRY(std::int64_t links_table,
           db.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = "
                                        "'table' AND name = 'clinical_case_photos'"));
    if (links_table >= 1) {
      ZV_TRY(carried,
             db.execute("UPDATE clinical_cases SET photo_ids = COALESCE((SELECT "
                        "json_group_array(photo_id) FROM (SELECT photo_id FROM "
                        "clinical_case_photos WHERE clinical_case_id = clinical_cases.id ORDER "
                        "BY position, id)), '[]'), updated_at = datetime('now')"));
    } else {
      ZV_TRY(carried, db.execute("UPDATE clinical_cases SET updated_at = datetime('now')"));
    }
  }
  ZV_TRY_VOID(db.exec("DROP TRIGGER IF EXISTS trg_clinical_cases_updated;\n" +
                      guarded_touch_trigger("clinical_cases", IfExists::Fail) +
                      "DROP TRIGGER IF EXISTS trg_clinical_cases_tombstone;\n" +
                      tombstone_trigger("clinical_cases", IfExists::Fail)));
  // The link table stays with its rows; nothing reads it any more.
  ZV_TRY_VOID(record_version(db, 58));
  ZV_INFO(kLogTarget, "Migration v58 appliquée: {} cas clinique(s) repris", carried);
  return {};
}

Status step_v59(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v59: base de synchronisation des lignes");
  // What this workstation last agreed with the server for each row, pulled or pushed: the
  // digest of that content and the time of its last change. A row whose content still has
  // that digest was not changed here, whatever its updated_at says.
  ZV_TRY_VOID(
      db.exec("CREATE TABLE IF NOT EXISTS sync_row_base ("
              "table_name TEXT NOT NULL, "
              "record_id TEXT NOT NULL, "
              "digest TEXT NOT NULL, "
              "changed_at TEXT NOT NULL, "
              "PRIMARY KEY (table_name, record_id));\n"
              // When the replicated content of a row last changed here; updated_at also moves
              // for what stays on this workstation (a record opened, files received).
              "CREATE TABLE IF NOT EXISTS sync_row_changes ("
              "table_name TEXT NOT NULL, "
              "record_id TEXT NOT NULL, "
              "changed_at TEXT NOT NULL, "
              "PRIMARY KEY (table_name, record_id));\n"));
  ZV_TRY_VOID(record_version(db, 59));
  ZV_INFO(kLogTarget, "Migration v59 appliquée");
  return {};
}

Status step_v60(sql::Db& db, const StepContext&) {
  ZV_INFO(kLogTarget, "Migration v60: sauts de ligne des modèles de laboratoire");
  // Only a built-in row that still holds the text it was seeded with: anything else was
  // written by someone and stays as it is.
  std::int64_t converted = 0;
  for (const auto& t : kSeededLabTemplates) {
    ZV_TRY(std::int64_t n,
           db.execute("UPDATE export_templates SET body_template = ?3 WHERE id = ?1 AND "
                      "is_builtin = 1 AND body_template = ?2",
                      {t.id, t.escaped_body, with_line_breaks(t.escaped_body)}));
    converted += n;
  }
  ZV_TRY_VOID(record_version(db, 60));
  ZV_INFO(kLogTarget, "Migration v60 appliquée: {} modèle(s) converti(s)", converted);
  return {};
}

}  // namespace zv::catalog::migrations
