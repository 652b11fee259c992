// Where a photo lives, for the page that knows only its id (the bridge program's photo
// hand-over).
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/practice/vdds_bridge/bridge.h"

namespace zv::vdds_bridge {

namespace {

// Follows the photo to its session and on to the patient. A catalogue that cannot be locked is
// returned as an error, whereas a query that yields no usable row, as for a deleted photo, answers
// JSON null.
Result<ordered_json> photo_locate(cmd::Ctx& c) {
  auto state = c.state<catalog::CatalogState>("state");
  auto id = c.req<std::string>("photoId");
  ZV_TRY(auto guard, catalog::lock_open_catalog(*state));
  // The inner joins need both parent rows: a photo without its session or patient is not located.
  auto r = (*guard)->conn.query_row(
      "SELECT p.session_id, s.patient_id, pa.nom, pa.prenom, s.title, s.captured_at\n"
      "FROM photos p\n"
      "JOIN sessions s ON s.id = p.session_id\n"
      "JOIN patients pa ON pa.id = s.patient_id\n"
      "WHERE p.id = ?1 AND p.deleted_at IS NULL",
      {id}, [&](const sql::Row& r) -> Result<ordered_json> {
        ordered_json o;
        o["photoId"] = id;
        ZV_TRY(auto session, r.get<std::string>(0));
        ZV_TRY(auto patient, r.get<std::string>(1));
        ZV_TRY(auto nom, r.get<std::string>(2));
        ZV_TRY(auto prenom, r.get<std::string>(3));
        ZV_TRY(auto title, r.get<std::optional<std::string>>(4));
        ZV_TRY(auto at, r.get<std::string>(5));
        o["sessionId"] = session;
        o["patientId"] = patient;
        o["patientNom"] = nom;
        o["patientPrenom"] = prenom;
        // The title is the one column read as optional; the key is still sent, with null, so the
        // object keeps the same shape.
        o["sessionTitle"] = title ? ordered_json(*title) : ordered_json(nullptr);
        o["capturedAt"] = at;
        return o;
      });
  return r ? std::move(*r) : ordered_json(nullptr);
}

}  // namespace

void register_commands(cmd::Registry& r) { r.add("photo_locate", cmd::Mode::Sync, &photo_locate); }

}  // namespace zv::vdds_bridge
