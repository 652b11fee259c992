/*
 * Builds the folder and file names of exported files from templates, photo data and patient data.
 * Folder templates and patient folders may need the catalogue, read through a SideConnection that
 * the caller can pass in to share between calls; when that read fails, fixed words stand in and
 * the naming goes on. File names are made from their arguments alone, then joined to the folder by
 * a function that refuses anything other than a single name. Inserted values have path separators
 * replaced, so a value cannot add a folder level.
 */
#include "zelvio/export/queue/naming.h"

#include <ctime>
#include <system_error>

#include "common.h"
#include "side_reads.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/store/recovery.h"

namespace zv::export_queue {
namespace {

std::string local_time_text(SysTime t, const char* format) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // The formats used here give at most 10 characters. A longer one must still fit in 32 with its
  // terminator, since strftime leaves the buffer undefined when it does not.
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// One folder name: what Windows refuses in a name becomes "_", and so does a value of dots only.
std::string safe_folder_value(std::string v) {
  // The cast matters where char is signed: the bytes of an accented UTF-8 letter would be
  // negative, fall below 0x20 and turn into "_". "A/B: 2" becomes "A_B_ 2".
  for (char& c : v)
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos)
      c = '_';
  // A value such as ".." would otherwise name the parent folder.
  if (!v.empty() && v.find_first_not_of('.') == std::string::npos) v = "_";
  return v;
}

// A text from a camera or from synchronisation kept inside one file name.
std::string safe_name_value(std::string v) {
  for (char& c : v)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '/' || c == '\\') c = '_';
  return v;
}

}  // namespace

std::string resolve_export_folder_variables(const std::string& photo_id,
                                            const std::string& folder_template,
                                            const std::string& recipe_name, const fs::path& db_path,
                                            SysTime now) {
  SideConnection reads(db_path);
  return resolve_export_folder_variables(photo_id, folder_template, recipe_name, reads, now);
}

std::string resolve_export_folder_variables(const std::string& photo_id,
                                            const std::string& folder_template,
                                            const std::string& recipe_name, SideConnection& reads,
                                            SysTime now) {
  // Without a variable the folder is returned untouched and nothing is read.
  if (folder_template.find("{{") == std::string::npos) return folder_template;
  std::string out = folder_template;
  // Day first here, 05-03-2024 for 5 March, while file names use 2024-03-05.
  replace_all(out, "{{date}}", local_time_text(now, "%d-%m-%Y"));
  replace_all(out, "{{year}}", local_time_text(now, "%Y"));
  replace_all(out, "{{month}}", local_time_text(now, "%m"));
  replace_all(out, "{{recipe}}", safe_folder_value(recipe_name));
  // The catalogue is queried only when the patient or the session appears in the text.
  if (out.find("{{patient_name}}") == std::string::npos &&
      out.find("{{session}}") == std::string::npos)
    return out;
  std::string patient = "inconnu", session = "session";
  // A lambda, so that a failure inside ZV_TRY ends up in row instead of leaving the outer
  // function, which returns a plain string.
  auto row = [&]() -> Result<std::tuple<std::optional<std::string>, std::optional<std::string>,
                                        std::optional<std::string>>> {
    ZV_TRY(sql::Db * db, reads.get());
    // The inner joins give no row for a photo without a session or patient; both default words are
    // then used.
    return db->query_row(
        "SELECT p.prenom, p.nom, s.title FROM photos ph JOIN sessions s ON s.id = ph.session_id "
        "JOIN patients p ON p.id = s.patient_id WHERE ph.id = ?1",
        {photo_id},
        [](const sql::Row& r)
            -> Result<std::tuple<std::optional<std::string>, std::optional<std::string>,
                                 std::optional<std::string>>> {
          ZV_TRY(auto prenom, r.get<std::optional<std::string>>(0));
          ZV_TRY(auto nom, r.get<std::optional<std::string>>(1));
          ZV_TRY(auto title, r.get<std::optional<std::string>>(2));
          return std::make_tuple(prenom, nom, title);
        });
  }();
  if (row) {
    patient = catalog::format_patient_name(std::get<0>(*row), std::get<1>(*row));
    session = std::get<2>(*row).value_or("session");
  } else {
    print_line("[ExportQueue] Erreur résolution variables pour photo " + photo_id + ": " +
               row.error());
  }
  replace_all(out, "{{patient_name}}", safe_folder_value(patient));
  replace_all(out, "{{session}}", safe_folder_value(session));
  return out;
}

// Returns the path itself when nothing is there, else the first free number before the last
// extension: "a.tar.gz" becomes "a.tar (1).gz", then "a.tar (2).gz".
fs::path find_free_export_path(const fs::path& path) {
  if (!entry_exists(path)) return path;
  fs::path parent = path.parent_path();
  // A bare file name has no parent, so the numbered candidates are looked for in the current
  // folder.
  if (parent.empty()) parent = ".";
  const std::string stem = path.stem().string();
  const std::string ext = path.has_extension() ? path.extension().string() : "";
  for (unsigned long n = 1;; ++n) {
    fs::path candidate = parent / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!entry_exists(candidate)) return candidate;
  }
}

// Each run of listed characters, underscores included, becomes one "_", and those at the ends are
// dropped: " Du Pont_/Jean* " gives "Du_Pont_Jean".
std::string sanitize_path_component(std::string_view text) {
  const std::string_view t = catalog::trim_unicode(text);
  std::string out;
  bool in_run = false;
  for (char c : t) {
    if (std::string_view(" \"*/:<>?\\_|").find(c) != std::string_view::npos) {
      if (!in_run) out += '_';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  const auto b = out.find_first_not_of('_');
  // Reached by empty or blank text and by text made only of replaced characters.
  if (b == std::string::npos) return "inconnu";
  return out.substr(b, out.find_last_not_of('_') - b + 1);
}

std::string patient_folder_name_for_photo(const std::string& photo_id, const fs::path& db_path) {
  SideConnection reads(db_path);
  return patient_folder_name_for_photo(photo_id, reads);
}

std::string patient_folder_name_for_photo(const std::string& photo_id, SideConnection& reads) {
  auto db = reads.get();
  if (!db) return "inconnu";
  auto name = (*db)->query_row(
      "SELECT p.nom, p.prenom FROM photos ph JOIN sessions s ON s.id = ph.session_id "
      "JOIN patients p ON p.id = s.patient_id WHERE ph.id = ?1",
      {photo_id}, [](const sql::Row& r) -> Result<std::string> {
        ZV_TRY(auto nom, r.get<std::optional<std::string>>(0));
        ZV_TRY(auto prenom, r.get<std::optional<std::string>>(1));
        // Family name first. With an empty nom, "_Marie" loses its leading underscore below and
        // gives "Marie".
        if (nom && prenom) return *nom + "_" + *prenom;
        if (nom) return *nom;
        if (prenom) return *prenom;
        return std::string("inconnu");
      });
  // A failed query and a missing row both give "inconnu", without a console line.
  return sanitize_path_component(name ? *name : "inconnu");
}

std::string render_export_file_name(const std::string& photo_name, const std::string& name_template,
                                    const std::string& recipe_name, std::uint32_t counter,
                                    SysTime now) {
  std::string out = name_template;
  replace_all(out, "{{original_name}}", safe_name_value(photo_name));
  replace_all(out, "{{date}}", local_time_text(now, "%Y-%m-%d"));
  replace_all(out, "{{time}}", local_time_text(now, "%H-%M-%S"));
  replace_all(out, "{{recipe}}", safe_name_value(recipe_name));
  std::string n = std::to_string(counter);
  // Pads to three digits, 7 to "007"; 1234 stays whole, and the size test keeps the subtraction
  // from wrapping round.
  if (n.size() < 3) n.insert(0, 3 - n.size(), '0');
  replace_all(out, "{{counter}}", n);
  // The template is a synchronised text too: its own separators never make it a path.
  std::string name = safe_name_value(out);
  // An empty result or a dot name cannot serve as a file name, and export_file_path would refuse
  // it.
  if (name.empty() || name == "." || name == "..") return std::string(1, '_');
  return name;
}

Result<fs::path> export_file_path(const fs::path& folder, const std::string& name) {
  // Comparing with filename() also refuses whatever else the platform's path rules split into
  // several parts.
  const fs::path file(name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      file.filename() != file)
    return fail("Nom de fichier hors du dossier d'export : " + name);
  return folder / file;
}

}  // namespace zv::export_queue
