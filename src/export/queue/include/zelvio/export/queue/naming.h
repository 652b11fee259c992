// Where an exported file goes and what it is called: the folder template's variables, the
// file-name template's variables, names made safe for a file system, free numbered names.
// Nothing here fails: lookups that go wrong fall back to "inconnu" and "session".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelvio/core/result.h"
#include "zelvio/core/time.h"

namespace zv::export_queue {

// Expands "{{date}}" (%d-%m-%Y), "{{year}}", "{{month}}", "{{recipe}}", then "{{patient_name}}"
// (first name, space, last name) and "{{session}}" (the session title, "session" when none),
// read through a read-only connection of its own only when the text holds one of the last two.
// The recipe, patient and session values are made one folder name each (characters Windows
// refuses in names and control characters become "_"; a value of dots alone becomes "_").
// A template without "{{" is returned as it is. Local time of `now`.
std::string resolve_export_folder_variables(const std::string& photo_id,
                                            const std::string& folder_template,
                                            const std::string& recipe_name,
                                            const std::filesystem::path& db_path,
                                            SysTime now = wall_now());

// The path when nothing exists there, else the first of "stem (1).ext", "stem (2).ext", ...
// beside it ("notes (1)" for a name without extension).
std::filesystem::path find_free_export_path(const std::filesystem::path& path);
inline std::filesystem::path unique_export_path(const std::filesystem::path& path) {
  return find_free_export_path(path);
}

// One path component: trimmed, every run of space, '"', '*', '/', ':', '<', '>', '?', '\', '_'
// and '|' one "_", "_" trimmed at both ends; "inconnu" when nothing is left.
std::string sanitize_path_component(std::string_view text);

// The photo's patient as "nom_prenom" (one part alone when the other is missing), made safe;
// "inconnu" on any failure. Opens a read-only connection of its own.
std::string patient_folder_name_for_photo(const std::string& photo_id,
                                          const std::filesystem::path& db_path);

// Expands "{{original_name}}", "{{date}}" (%Y-%m-%d), "{{time}}" (%H-%M-%S), "{{recipe}}" and
// "{{counter}}" (at least three digits) in this order. Then "/", "\" and control characters
// become "_" in the whole name, the template's own text as much as the values it took, so the
// name stays one path component; an empty name, "." or ".." becomes "_".
std::string render_export_file_name(const std::string& photo_name, const std::string& name_template,
                                    const std::string& recipe_name, std::uint32_t counter,
                                    SysTime now = wall_now());

// `name` as a file directly inside `folder`; a name that is not one plain component ("/" in it,
// "." or "..") is refused with a message.
Result<std::filesystem::path> export_file_path(const std::filesystem::path& folder,
                                               const std::string& name);

// A written export file: its path and size (0 when it cannot be read back).
struct ExportedFile {
  std::string path;
  std::uint64_t size = 0;
};

// An export of format original: the original file copied to `dest` (its folders created).
// A JPEG original loses its GPS position (IFD0's pointer cut and the GPS directory's bytes
// zeroed, the EXIF block keeping its length); any other file is copied byte for byte. Written
// under a temporary name and renamed. "Masquage des yeux impossible sur une copie de
// l'original : choisissez un préréglage JPEG.", "Fichier d'origine introuvable sur ce poste."
// or the system's error text.
Result<ExportedFile> copy_original_for_export(const std::optional<std::string>& original,
                                              const std::filesystem::path& dest, bool anonymise);

}  // namespace zv::export_queue
