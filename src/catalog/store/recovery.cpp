// Reading the originals to recover and copying them out of the catalogue.
#include "zelvio/catalog/store/recovery.h"

#include <fmt/format.h>

#include <set>
#include <system_error>

#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/hashing/hashing.h"
#include "zelvio/core/log.h"

namespace zv::catalog {

namespace {

constexpr const char* kLog = "zelvio_lib::catalog::recover_photos";

// Sizes are compared first, which spares reading both files when they differ. A size or hash that
// cannot be read counts as different content, so place() moves on to another name instead of
// reporting the photo as already there.
bool same_content(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const auto sa = fs::file_size(a, ea);
  const auto sb = fs::file_size(b, eb);
  if (ea || eb || sa != sb) return false;
  auto ha = hashing::hash_file_blake3(a);
  auto hb = hashing::hash_file_blake3(b);
  return ha && hb && *ha == *hb;
}

// An interrupted copy never leaves a partial file under the target's name, and a copy counted
// as recovered is on disk.
Status copy_into(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // The planned target includes patient and date folders that may not exist yet.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(error_code_text(ec));
  return place_copy_durably(source, target);
}

enum class Placement { Free, Same };

// The first target, from the planned one on, that is free or already holds the source's
// content. What lies there otherwise (another photo, a folder, a link) is never replaced.
std::pair<fs::path, Placement> place(const fs::path& source, const fs::path& dest_dir,
                                     const fs::path& dest, std::set<std::string>& taken) {
  // Suffixes are built on the planned name each time, so they do not pile up: "a.cr2", then "a
  // (2).cr2", then "a (3).cr2".
  const std::string name = dest.filename().string();
  fs::path rel = dest;
  unsigned n = 1;
  while (true) {
    const fs::path target = dest_dir / rel;
    std::error_code ec;
    // The link itself is examined, not what it points to, so even a dangling link occupies the
    // name.
    const auto st = fs::symlink_status(target, ec);
    // An unreadable place is tried as it is: the copy then fails and says why.
    if (st.type() == fs::file_type::not_found || (ec && st.type() == fs::file_type::none))
      return {target, Placement::Free};
    if (st.type() == fs::file_type::regular && same_content(source, target))
      return {target, Placement::Same};
    // `taken` also holds the targets planned for other photos, so a suffix already promised to a
    // later entry is passed over even while the disk has nothing there.
    do {
      rel = dest.parent_path() / suffixed_name(name, ++n);
    } while (!taken.insert(fold_case(rel.string())).second);
  }
}

}  // namespace

ordered_json RecoverReport::to_json() const {
  ordered_json j;
  j["total"] = total;
  j["copied"] = copied;
  j["skipped"] = skipped;
  j["missing"] = missing;
  j["failed"] = failed;
  j["dest"] = dest;
  return j;
}

// Rows and configuration are taken under one lock, so the paths and the root they are relative to
// belong to the same catalogue.
Result<RecoverRows> load_recover_rows(CatalogState& state) {
  ZV_TRY(auto g, lock_open_catalog(state));
  RecoverRows out{{}, (*g)->config};
  // The inner joins drop photos without a live session and patient. The order matters later: the
  // first of several photos wanting one name gets it without a suffix, and the first row naming an
  // original decides its target.
  ZV_TRY(out.rows,
         (*g)->conn.query_all(
             "SELECT pa.prenom, pa.nom, s.captured_at, ph.raw_path, ph.original_filename "
             "FROM photos ph JOIN sessions s ON s.id = ph.session_id "
             "JOIN patients pa ON pa.id = s.patient_id "
             "WHERE ph.deleted_at IS NULL AND s.deleted_at IS NULL AND pa.deleted_at IS NULL "
             "AND COALESCE(pa.is_demo, 0) = 0 AND ph.raw_path IS NOT NULL AND ph.raw_path != '' "
             "ORDER BY pa.nom, pa.prenom, s.captured_at, ph.created_at",
             {}, [](const sql::Row& r) -> Result<RecoverRow> {
               RecoverRow row;
               ZV_TRY(row.prenom, r.get<std::optional<std::string>>(0));
               ZV_TRY(row.nom, r.get<std::optional<std::string>>(1));
               ZV_TRY(row.captured_at, r.get<std::optional<std::string>>(2));
               ZV_TRY(row.raw_path, r.get<std::string>(3));
               ZV_TRY(row.original_filename, r.get<std::optional<std::string>>(4));
               return row;
             }));
  return out;
}

// Every entry ends in one of missing, skipped, failed or copied, so those four add up to total. A
// failed entry is logged and the loop goes on.
RecoverReport copy_recover_plan(const std::vector<RecoverPlanEntry>& plan, const fs::path& dest_dir,
                                const std::string& dest_text, const RecoverProgressFn& progress) {
  RecoverReport report;
  report.total = plan.size();
  report.dest = dest_text;
  std::set<std::string> taken;
  // All planned targets are reserved before the first copy. If "a.cr2" is occupied on disk and
  // another entry was planned as "a (2).cr2", the first one goes to "a (3).cr2".
  for (const auto& e : plan)
    if (e.refused.empty()) taken.insert(fold_case(e.dest.string()));
  for (std::uint64_t i = 1; i <= plan.size(); ++i) {
    const auto& e = plan[i - 1];
    std::error_code ec;
    if (!e.refused.empty()) {
      ZV_WARN(kLog, "[recover_photos] {} — non copié", e.refused);
      ++report.missing;
    } else if ((void)fs::status(e.source, ec); ec) {
      ZV_WARN(kLog, "[recover_photos] original introuvable : \"{}\"", e.source.string());
      ++report.missing;
    } else {
      auto [target, placement] = place(e.source, dest_dir, e.dest, taken);
      // This makes a repeated run into the same folder count earlier copies as skipped instead of
      // writing them again under suffixed names.
      if (placement == Placement::Same) {
        ++report.skipped;
      } else if (auto r = copy_into(e.source, target); !r) {
        ZV_WARN(kLog, "[recover_photos] copie échouée \"{}\" -> \"{}\" : {}", e.source.string(),
                target.string(), r.error());
        ++report.failed;
      } else {
        ++report.copied;
      }
    }
    // With 25 entries progress is called at 1, 11, 21 and 25; an empty plan never calls it.
    if ((i - 1) % 10 == 0 || i == plan.size()) progress(i, report.total);
  }
  return report;
}

Result<RecoverReport> recover_originals(const host::App& app, const std::string& dest_dir) {
  if (is_blank(dest_dir)) return fail("Dossier de destination manquant");
  auto state = app.try_state<CatalogState>();
  if (!state) return fail(kCatalogNotOpen);
  // The catalogue lock ends with this call, so it is not held during the copying, which may be
  // long.
  ZV_TRY(auto loaded, load_recover_rows(*state));
  const auto plan = build_recover_plan(loaded.rows, loaded.config.root_path);
  ZV_INFO(kLog, "[recover_photos] {} original(aux) à copier vers {}", plan.size(), dest_dir);
  // The result of the emit is dropped: an event that cannot be sent does not stop the recovery.
  auto emit = [app](std::uint64_t done, std::uint64_t total) {
    (void)app.emit(kRecoverProgressEvent, json{{"done", done}, {"total", total}});
  };
  // The task holds references to locals of this function, so get() must wait for it here before
  // they go out of scope.
  auto joined = app.runtime()
                    .spawn_blocking([&plan, &dest_dir, &emit] {
                      return copy_recover_plan(plan, fs::path(dest_dir), dest_dir, emit);
                    })
                    .get();
  // This is the task itself failing; photos that could not be copied are counted in the report,
  // which is still a success.
  if (!joined) return fail("Erreur spawn_blocking: " + joined.error());
  const auto& r = *joined;
  ZV_INFO(kLog,
          "[recover_photos] terminé : {} copiée(s), {} déjà présente(s), {} introuvable(s), {} "
          "en échec",
          r.copied, r.skipped, r.missing, r.failed);
  return r;
}

}  // namespace zv::catalog
