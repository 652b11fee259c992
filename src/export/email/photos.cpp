/*
 * Collects the paths and edits of the chosen photos from the catalog, then renders them to JPEG
 * files on a blocking task. The catalog is locked only while collecting, and a separate mutex
 * covers the shared output folder from its emptying to the end of the rendering. The result lists
 * the files in the order of the ids given, and a single failed photo fails the whole preparation.
 */
#include "photos.h"

#include <map>
#include <mutex>

#include "common.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/stored_path.h"
#include "zelvio/export/processor/processor.h"
#include "zelvio/export/queue/sources.h"
#include "zelvio/host/paths.h"

namespace zv::email {
namespace {

namespace fs = std::filesystem;
using catalog::CatalogState;

std::mutex& preparation_mutex() {
  static std::mutex m;
  return m;
}

// Gives none for an empty path as well as a missing one, so an empty proxy path lets the raw file
// be used. Relative paths are taken from the catalog root.
std::optional<std::string> absolute_path(const fs::path& root,
                                         const std::optional<std::string>& p) {
  if (!p || p->empty()) return std::nullopt;
  const std::string& s = *p;
  if (is_absolute_stored_path(s)) return s;
  return valid_utf8((root / s).string());
}

// Only letters, digits, "-" and "_" may come from an id into a file name.
bool plain_name(const std::string& s) {
  if (s.empty()) return false;
  // The cast matters: std::isalnum is undefined for negative char values, which UTF-8 bytes can
  // be.
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

}  // namespace

ordered_json PreparedEmailPhoto::to_json() const {
  ordered_json j = ordered_json::object();
  j["filePath"] = file_path;
  j["filename"] = filename;
  return j;
}

// "a/b/IMG_1.CR2" gives "IMG_1.jpg" and "a/b/" gives "b.jpg", while "/" alone gives an empty name.
std::string email_display_name(const std::string& original) {
  std::string s = original;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const auto slash = s.rfind('/');
  std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return {};
  // Only the last extension is replaced: "a.tar.gz" becomes "a.tar.jpg". A leading dot is no
  // extension, so ".raw" becomes ".raw.jpg".
  const auto dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0)
    last += ".jpg";
  else
    last = last.substr(0, dot + 1) + "jpg";
  return valid_utf8(last);
}

// Fields not set here keep the defaults of "email_lab". With the long edge at 2048, a 6000 x 4000
// photo comes out about 1365 high.
export_records::ExportRecipe email_recipe() {
  auto r = export_records::default_export_recipe("email_lab");
  r.format = export_records::ExportFormat::jpeg;
  r.quality = 85;
  r.scale_mode = export_records::ScaleMode::long_edge;
  r.scale_value = 2048;
  r.sharpen_amount = 0;
  r.watermark_type = export_records::WatermarkType::none;
  return r;
}

Result<std::vector<PreparedEmailPhoto>> render_email_photos(
    const std::vector<EmailPhotoSource>& photos, const fs::path& folder,
    const export_records::ExportRecipe& recipe) {
  std::vector<PreparedEmailPhoto> out;
  std::map<std::string, std::string> owner;  // file name -> photo id, in this preparation
  for (const auto& p : photos) {
    // The proxy wins whenever one is recorded. If its file is gone the step fails; it does not
    // fall back to the raw file.
    const auto& source = p.proxy_path ? p.proxy_path : p.raw_path;
    if (!source) return fail("Aucun fichier source pour la photo " + p.photo_id);
    std::error_code ec;
    (void)fs::status(*source, ec);
    if (ec) return fail("Fichier source introuvable: " + *source);
    // Must come before the id is used in the output name, where a "/" or ".." would lead out of
    // the folder.
    if (!plain_name(p.photo_id)) return fail("Identifiant de photo invalide: " + p.photo_id);
    const std::string display = email_display_name(p.original_filename);
    // The first eight characters of the id normally keep equal file names apart. A photo listed
    // twice gets the same name both times and is simply rendered over itself.
    std::string name = p.photo_id.substr(0, 8) + "_" + display;
    // Two photos never share an attachment file: the later one takes its whole id as prefix.
    if (auto it = owner.find(name); it != owner.end() && it->second != p.photo_id)
      name = p.photo_id + "_" + display;
    // emplace leaves an existing entry alone, so the first photo keeps the name.
    owner.emplace(name, p.photo_id);
    const fs::path output = folder / name;
    print_line("[Email] Traitement photo " + p.original_filename + " -> " + output.string());
    auto done =
        export_processor::export_photo_file(*source, output, recipe, &p.adjustments, &p.transforms,
                                            nullptr, {}, std::nullopt, std::nullopt, std::nullopt);
    if (!done) return fail("Erreur traitement photo " + p.original_filename + ": " + done.error());
    // Two entries may show the same `filename`; only `file_path` carries the id prefix that tells
    // them apart.
    out.push_back({valid_utf8(output.string()), display});
  }
  return out;
}

Result<std::vector<PreparedEmailPhoto>> prepare_email_photos(const host::App& app,
                                                             CatalogState& state,
                                                             const std::vector<std::string>& ids) {
  // Returns before the folder is touched, so the files of an earlier preparation remain.
  if (ids.empty()) return std::vector<PreparedEmailPhoto>{};
  std::vector<EmailPhotoSource> photos;
  {
    // The guard lives only in this block. Keeping it longer would block the catalog while waiting
    // for another preparation and during the rendering.
    ZV_TRY(auto g, lock_catalog(state));
    sql::Db& db = (*g)->conn;
    const fs::path root = (*g)->config.root_path;
    for (const auto& id : ids) {
      struct Row {
        std::string name;
        std::optional<std::string> proxy, raw;
      };
      auto row =
          db.query_row("SELECT original_filename, proxy_path, raw_path FROM photos WHERE id = ?1",
                       {id}, [](const sql::Row& r) -> Result<Row> {
                         ZV_TRY(auto name, r.get<std::string>(0));
                         ZV_TRY(auto proxy, r.get<std::optional<std::string>>(1));
                         ZV_TRY(auto raw, r.get<std::optional<std::string>>(2));
                         return Row{name, proxy, raw};
                       });
      if (!row) return fail("Photo " + id + " non trouvée: " + row.error());
      EmailPhotoSource p;
      p.photo_id = id;
      p.original_filename = row->name;
      p.proxy_path = absolute_path(root, row->proxy);
      p.raw_path = absolute_path(root, row->raw);
      // Unreadable edits are not fatal: the photo keeps its default-constructed adjustments and
      // transforms, and the failure is only printed.
      if (auto adj = export_queue::load_export_adjustments(db, id)) {
        p.adjustments = std::move(adj->first);
        p.transforms = std::move(adj->second);
      } else {
        print_line("[Email] Erreur chargement ajustements pour " + id + ": " + adj.error() +
                   ", utilisation des défauts");
      }
      photos.push_back(std::move(p));
    }
  }
  // The files of a preparation stay intact until its answer is given.
  std::lock_guard<std::mutex> one_at_a_time(preparation_mutex());
  auto tmp = host::private_temp_dir();
  if (!tmp) return fail("Erreur création dossier temporaire: " + tmp.error());
  const fs::path folder = *tmp / "zelvio_email";
  std::error_code ec;
  // File paths returned by an earlier preparation stop being valid here. `ec` is reused, so the
  // check below concerns the creation alone.
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  if (ec) return fail("Erreur création dossier temporaire: " + error_code_text(ec));
  auto recipe = email_recipe();
  auto task = app.runtime().spawn_blocking(
      [photos = std::move(photos), folder, recipe = std::move(recipe)] {
        return render_email_photos(photos, folder, recipe);
      });
  // Waits with the preparation mutex still held, so no other call can empty the folder under the
  // running task.
  auto joined = task.get();
  // Two results are nested: this one tells whether the task itself ran, the inner one returned
  // below carries the rendering's own error.
  if (!joined) return fail("Erreur thread traitement: " + joined.error());
  return std::move(*joined);
}

}  // namespace zv::email
