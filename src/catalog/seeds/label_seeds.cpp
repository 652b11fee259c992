/*
 * Fills a catalogue's custom_labels and tags tables from two fixed lists compiled into the
 * program. The two seeders follow different rules: labels are reconciled one by one on each call,
 * so missing ones are added and their delivered columns brought up to date, whereas tags are
 * written only while the table holds no system tag. Labels carry fixed ids from their list; tags
 * get a fresh UUID at insertion, so a tag's code is what ties a child to its parent. Both seeders
 * run on the caller's connection and open no transaction of their own.
 */
#include "zelvio/catalog/seeds/label_seeds.h"

#include <string>

#include "zelvio/core/log.h"
#include "zelvio/core/uuid.h"

namespace zv::catalog {
namespace {
constexpr const char* kLabelsTarget = "zelvio_lib::catalog::custom_labels";
}

// Built once, on the first call, and shared from then on, so the returned reference stays valid.
// The ids are the keys by which the seeding finds its rows again: changing one here makes the row
// already stored count as another label with the same text. The picture is a bare file name; the
// seeding puts the folder in front of it.
const std::vector<PredefinedLabel>& predefined_labels() {
  static const std::vector<PredefinedLabel> labels = {
      {"lbl_portrait_face", "Portrait face", "portrait_face_sourire.jpg", "portrait"},
      {"lbl_portrait_profil_droit", "Portrait profil droit", "profil_droit_sourire.jpg",
       "portrait"},
      {"lbl_portrait_profil_gauche", "Portrait profil gauche", "profil_gauche_sourire.jpg",
       "portrait"},
      {"lbl_portrait_3_4_droite", "Portrait 3/4 face droite", "3_4_face_droite.jpg", "portrait"},
      {"lbl_portrait_3_4_gauche", "Portrait 3/4 face gauche", "3_4_face_gauche.jpg", "portrait"},
      {"lbl_ecarteur_face", "Vue de face écarteur", "occlusion_de_face.jpg", "ecarteur"},
      {"lbl_ecarteur_occlusale_max", "Vue occlusale arcade maxillaire", "vue_maxillaire.jpg",
       "ecarteur"},
      {"lbl_ecarteur_occlusale_mand", "Vue occlusale arcade mandibulaire", "vue_mandibullaire.jpg",
       "ecarteur"},
      {"lbl_ecarteur_laterale_droite", "Occlusion latérale droite", "occlusion_laterale_droite.jpg",
       "ecarteur"},
      {"lbl_ecarteur_laterale_gauche", "Occlusion latérale gauche", "occlusion_laterale_gauche.jpg",
       "ecarteur"},
      {"lbl_sourire_force", "Sourire forcé", "face_sourire.jpg", "sourire"},
      {"lbl_contrasteur_max_large", "Maxillaire contrasteur plan large",
       "maxillaire_contrasteur_large.jpg", "contrasteur"},
  };
  return labels;
}

// Can run any number of times. Each label goes through three steps: skip it if its text is in use
// under another id, insert it if its id is absent, then refresh its picture, group and predefined
// flag. The text and usage count of a row that exists under the id are not touched, so a renamed
// label keeps its new name. An error ends the loop and is returned, without undoing the labels
// already handled.
Status seed_predefined_custom_labels(sql::Db& db) {
  // SELECT EXISTS yields one row holding 0 or 1, so the answer is in the value, not in whether a
  // row came back. The test on id leaves out the label's own row, which would otherwise count as a
  // duplicate on the second run.
  ZV_TRY(sql::Stmt taken, db.prepare("SELECT EXISTS(SELECT 1 FROM custom_labels WHERE "
                                     "label_text = ?1 AND id <> ?2)"));
  // OR IGNORE turns a row that is already there into a no-op instead of an error. A new label
  // starts with a usage count of 0.
  ZV_TRY(sql::Stmt insert,
         db.prepare("INSERT OR IGNORE INTO custom_labels (id, label_text, usage_count, "
                    "is_predefined, reference_image_path, label_group) VALUES (?1, ?2, 0, 1, ?3, "
                    "?4)"));
  // Writes only when something differs, so an up-to-date row keeps its updated_at.
  ZV_TRY(sql::Stmt refresh,
         db.prepare("UPDATE custom_labels SET reference_image_path = ?2, label_group = ?3, "
                    "is_predefined = 1 WHERE id = ?1 AND (reference_image_path IS NOT ?2 OR "
                    "label_group IS NOT ?3 OR is_predefined <> 1)"));
  int inserted = 0;
  for (const PredefinedLabel& l : predefined_labels()) {
    // This is the form stored and compared by the refresh: "face_sourire.jpg" becomes
    // "reference_images/proxy/face_sourire.jpg". Changing the prefix would make the refresh
    // rewrite the row of each label it reaches.
    const std::string path = "reference_images/proxy/" + std::string(l.picture);
    // The three statements are prepared once and reused for each label. SQLite refuses new
    // bindings on a statement that has been stepped and not reset, hence the reset before each
    // bind.
    taken.reset();
    ZV_TRY_VOID(taken.bind_all({l.text, l.id}));
    ZV_TRY(bool has_row, taken.step());
    bool elsewhere = false;
    if (has_row) {
      ZV_TRY(bool v, taken.row().get<bool>(0));
      elsewhere = v;
    }
    // Ends the read as soon as its value is copied out, so that no open SELECT on custom_labels
    // remains during the writes below.
    taken.reset();
    if (elsewhere) {
      ZV_INFO(kLabelsTarget,
              "[seed_custom_labels] '{}' déjà présent sous un autre identifiant, laissé tel quel",
              l.text);
      continue;
    }
    insert.reset();
    ZV_TRY_VOID(insert.bind_all({l.id, l.text, path, l.group}));
    ZV_TRY_VOID(insert.step());
    // Adds 1 for a new row and 0 for an ignored one. It has to be read before the refresh runs,
    // since that UPDATE sets the change count anew.
    inserted += int(db.changes());
    // Also runs for a row just inserted, where nothing differs and nothing is written. The IS NOT
    // comparisons treat NULL as an ordinary value, so a row whose path or group is NULL gets
    // filled in.
    refresh.reset();
    ZV_TRY_VOID(refresh.bind_all({l.id, path, l.group}));
    ZV_TRY_VOID(refresh.step());
  }
  // The second figure is the length of the built-in list, 12, not the number of rows in the table.
  ZV_INFO(kLabelsTarget,
          "[seed_custom_labels] {} libellé(s) livré(s) ajouté(s), {} au total dans la liste",
          inserted, predefined_labels().size());
  return {};
}

// Two levels: a root has an empty parent code, a child names its root's code, as "extraoral.smile"
// names "extraoral". Display order starts again at 1 among the children of each parent and among
// the roots of each category.
const std::vector<SystemTag>& system_tags() {
  static const std::vector<SystemTag> tags = {
      {"view_type", "extraoral", "Extra-oral", "Extraoral", "", 1, true},
      {"view_type", "extraoral.face_front", "Face de face", "Face front", "extraoral", 1, true},
      {"view_type", "extraoral.face_profile_left", "Profil gauche", "Left profile", "extraoral", 2,
       true},
      {"view_type", "extraoral.face_profile_right", "Profil droit", "Right profile", "extraoral", 3,
       true},
      {"view_type", "extraoral.face_three_quarter_left", "Trois-quarts gauche",
       "Left three-quarter", "extraoral", 4, true},
      {"view_type", "extraoral.face_three_quarter_right", "Trois-quarts droit",
       "Right three-quarter", "extraoral", 5, true},
      {"view_type", "extraoral.smile", "Sourire", "Smile", "extraoral", 6, true},
      {"view_type", "intraoral", "Intra-oral", "Intraoral", "", 2, true},
      {"view_type", "intraoral.occlusal_upper", "Occlusal maxillaire", "Upper occlusal",
       "intraoral", 1, true},
      {"view_type", "intraoral.occlusal_lower", "Occlusal mandibule", "Lower occlusal", "intraoral",
       2, true},
      {"view_type", "intraoral.frontal", "Vue frontale dents", "Frontal teeth view", "intraoral", 3,
       true},
      {"view_type", "intraoral.lateral_left", "Latéral gauche", "Left lateral", "intraoral", 4,
       true},
      {"view_type", "intraoral.lateral_right", "Latéral droit", "Right lateral", "intraoral", 5,
       true},
      {"view_type", "intraoral.buccal", "Vue vestibulaire", "Buccal view", "intraoral", 6, true},
      {"view_type", "intraoral.lingual", "Vue linguale", "Lingual view", "intraoral", 7, true},
      {"arch", "arch.upper", "Maxillaire", "Upper arch", "", 1, true},
      {"arch", "arch.lower", "Mandibule", "Lower arch", "", 2, true},
      {"arch", "arch.both", "Les deux arcades", "Both arches", "", 3, true},
      {"region", "region.anterior", "Antérieur", "Anterior", "", 1, true},
      {"region", "region.posterior", "Postérieur", "Posterior", "", 2, true},
      {"region", "region.quadrant_1", "Quadrant 1 (haut droit)", "Quadrant 1 (upper right)", "", 3,
       true},
      {"region", "region.quadrant_2", "Quadrant 2 (haut gauche)", "Quadrant 2 (upper left)", "", 4,
       true},
      {"region", "region.quadrant_3", "Quadrant 3 (bas gauche)", "Quadrant 3 (lower left)", "", 5,
       true},
      {"region", "region.quadrant_4", "Quadrant 4 (bas droit)", "Quadrant 4 (lower right)", "", 6,
       true},
      {"region", "region.full_arch", "Arcade complète", "Full arch", "", 7, true},
      {"treatment_type", "treatment.orthodontics", "Orthodontie", "Orthodontics", "", 1, false},
      {"treatment_type", "treatment.implant", "Implant", "Implant", "", 2, false},
      {"treatment_type", "treatment.prosthetics", "Prothèse", "Prosthetics", "", 3, false},
      {"treatment_type", "treatment.periodontics", "Parodontie", "Periodontics", "", 4, false},
      {"treatment_type", "treatment.endodontics", "Endodontie", "Endodontics", "", 5, false},
      {"treatment_type", "treatment.surgery", "Chirurgie", "Surgery", "", 6, false},
      {"treatment_type", "treatment.whitening", "Blanchiment", "Whitening", "", 7, false},
      {"treatment_type", "treatment.restoration", "Restauration", "Restoration", "", 8, false},
      {"treatment_phase", "phase.initial", "Initial / Avant", "Initial / Before", "", 1, false},
      {"treatment_phase", "phase.progress", "En cours", "In progress", "", 2, false},
      {"treatment_phase", "phase.final", "Final / Après", "Final / After", "", 3, false},
      {"treatment_phase", "phase.retention", "Contention", "Retention", "", 4, false},
      {"equipment", "equipment.retractor", "Écarteur", "Retractor", "", 1, true},
      {"equipment", "equipment.mirror", "Miroir", "Mirror", "", 2, true},
      {"equipment", "equipment.contraster", "Contrasteur", "Contraster", "", 3, true},
      {"equipment", "equipment.none", "Aucun équipement", "No equipment", "", 4, false},
      {"quality", "quality.focus_sharp", "Net", "Sharp focus", "", 1, true},
      {"quality", "quality.focus_blurry", "Flou", "Blurry", "", 2, true},
      {"quality", "quality.exposure_ok", "Exposition OK", "Proper exposure", "", 3, true},
      {"quality", "quality.exposure_over", "Surexposé", "Overexposed", "", 4, true},
      {"quality", "quality.exposure_under", "Sous-exposé", "Underexposed", "", 5, true},
      {"quality", "quality.composition_ok", "Bien cadré", "Good composition", "", 6, true},
  };
  return tags;
}

Status seed_tag_catalogue(sql::Db& db) {
  ZV_TRY(std::int32_t system_count,
         db.query_value<std::int32_t>("SELECT COUNT(*) FROM tags WHERE is_system = 1"));
  // A single system tag is enough to skip the whole list, so an entry added to the list later does
  // not reach a catalogue that already has some.
  if (system_count > 0) return {};
  ZV_TRY(sql::Stmt insert,
         db.prepare("INSERT INTO tags (id, parent_id, category, code, label_fr, label_en, "
                    "is_system, is_ai_detectable, display_order, sync_status) VALUES (?1, ?2, ?3, "
                    "?4, ?5, ?6, 1, ?7, ?8, 'synced')"));
  // Shared by both passes, which differ only in the parent they give. The is_system flag and the
  // sync status are literals in the SQL, so the eight bound values are numbered without them: ?7
  // is the detectable flag, ?8 the display order.
  auto insert_tag = [&](const SystemTag& t, const sql::Value& parent) -> Status {
    insert.reset();
    ZV_TRY_VOID(insert.bind_all({uuid_v4(), parent, t.category, t.code, t.label_fr, t.label_en,
                                 t.ai_detectable ? 1 : 0, t.display_order}));
    ZV_TRY_VOID(insert.step());
    return {};
  };
  // Roots first, so that every child finds its parent's id.
  for (const SystemTag& t : system_tags())
    if (t.parent_code.empty()) ZV_TRY_VOID(insert_tag(t, nullptr));
  // Children are inserted in list order, so a tag placed under another child would have to come
  // after it in the list.
  for (const SystemTag& t : system_tags()) {
    if (t.parent_code.empty()) continue;
    // Reads back the id generated in the first pass. A lookup that gives no id does not stop the
    // seeding: the tag is inserted with an empty value as its parent.
    auto parent =
        db.query_value<std::string>("SELECT id FROM tags WHERE code = ?", {t.parent_code});
    ZV_TRY_VOID(insert_tag(t, parent ? sql::Value(parent.value()) : sql::Value()));
  }
  return {};
}

}  // namespace zv::catalog
