// The patient's profile picture: the file in media/patients/<id>/profil, its columns in the
// patient row, and the backfill of the photo it was made from.
#include <cerrno>
#include <cstdio>
#include <span>
#include <system_error>

#include "zelvio/catalog/patients/patient_writes.h"
#include "zelvio/catalog/patients/patients.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/hashing/hashing.h"
#include "zelvio/core/log.h"
#include "zelvio/core/stored_path.h"
#include "zelvio/core/text.h"

namespace zv::catalog {

namespace {

// Eight characters long, the number remove_other_pictures compares, so both must change together.
constexpr std::string_view kProfilePrefix = "profile.";

enum class ImageKind { Jpeg, Png, Webp };

// Capitals do not matter, so "JPG" is accepted. The kind serves only to check the content; the
// file name keeps the extension as it was given.
std::optional<ImageKind> kind_of_extension(std::string_view ext) {
  const std::string e = ascii_lower_text(ext);
  if (e == "jpg" || e == "jpeg") return ImageKind::Jpeg;
  if (e == "png") return ImageKind::Png;
  if (e == "webp") return ImageKind::Webp;
  return std::nullopt;
}

// Tells whether the bytes hold the signature at the given offset. The size is tested first, so a
// file too short for it is simply not a match: "WEBP" at offset 8 needs at least 12 bytes.
bool starts_with(const std::vector<std::uint8_t>& b, std::size_t at, std::string_view sig) {
  if (b.size() < at + sig.size()) return false;
  // The cast matters for signatures such as \xFF: where char is signed, that character is -1 and
  // would not equal the byte 255.
  for (std::size_t i = 0; i < sig.size(); ++i)
    if (b[at + i] != std::uint8_t(sig[i])) return false;
  return true;
}

// The file's own signature, so that a page or a script renamed .png is not kept as a picture
// that the page would later load from the catalogue.
bool looks_like(ImageKind kind, const std::vector<std::uint8_t>& b) {
  switch (kind) {
    case ImageKind::Jpeg:
      return starts_with(b, 0, "\xFF\xD8\xFF");
    case ImageKind::Png:
      // A PNG opens with an 8-byte signature and the 4-byte length of its first chunk, so the
      // chunk's type is at 8 + 4 = 12, and it must be IHDR.
      return starts_with(b, 0, "\x89PNG\r\n\x1A\n") && starts_with(b, 12, "IHDR");
    case ImageKind::Webp:
      // After "RIFF" come 4 bytes of size, then "WEBP" at 8 and the first chunk's name at 12,
      // which is one of three for a WebP image.
      return starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP") &&
             (starts_with(b, 12, "VP8 ") || starts_with(b, 12, "VP8L") ||
              starts_with(b, 12, "VP8X"));
  }
  return false;
}

// Overwrites a file of the same name. The error text comes from the step that failed: opening,
// writing or closing.
Status write_file(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return fail(last_os_error_text());
  // An empty vector may have a null data pointer, so nothing is passed to fwrite then.
  const bool written =
      bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Kept before fclose, which may set errno itself and hide the reason of the failed write.
  const int write_errno = errno;
  // fclose flushes what is still buffered, so a full disk may show only here; a failed close
  // therefore counts as a failed write.
  const bool closed = std::fclose(f) == 0;
  if (!written) return fail(os_error_text(write_errno));
  if (!closed) return fail(last_os_error_text());
  return {};
}

// One picture per patient: earlier ones saved under another extension go.
void remove_other_pictures(const fs::path& folder, const std::string& keep) {
  // The error code overloads do not throw: a folder that cannot be read just ends the loop.
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Saving "profile.png" removes an earlier "profile.jpg", while files without the prefix and
    // the picture just written stay.
    if (name.size() < kProfilePrefix.size() || name.compare(0, 8, kProfilePrefix) != 0 ||
        name == keep)
      continue;
    // A separate error code, so that one file that cannot be removed does not end the loop for the
    // others.
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

// A stored photo path as the page wrote the picture's source path: absolute, trimmed, with
// forward slashes and in lower case, so that Windows-style and differently cased texts agree.
std::string comparable_path(const fs::path& root, std::string_view stored) {
  std::string text;
  const bool absolute = is_absolute_stored_path(stored);
  // A relative path is taken from the catalogue root: with the root /data/cat, "media/A/B.JPG"
  // ends up as "/data/cat/media/a/b.jpg".
  text = absolute ? std::string(stored) : (root / std::string(stored)).string();
  std::string out(trim_unicode(text));
  for (char& c : out)
    if (c == '\\') c = '/';
  return to_lower_unicode(out);
}

// Must fold the text exactly as comparable_path does, or equal paths no longer meet. The hint is
// not joined to the root, so it has to be a full path.
std::string comparable_hint(std::string_view hint) {
  std::string out(trim_unicode(hint));
  for (char& c : out)
    if (c == '\\') c = '/';
  return to_lower_unicode(out);
}

struct SourceCandidate {
  std::string id, proxy_path, raw_path;
};

Result<SourceCandidate> read_candidate(const sql::Row& r) {
  SourceCandidate c;
  ZV_TRY(c.id, r.get<std::string>(0));
  ZV_TRY(c.proxy_path, r.get<std::string>(1));
  ZV_TRY(c.raw_path, r.get<std::string>(2));
  return c;
}

// The photo of the patient whose proxy or original is the hint's file, if any.
Result<std::optional<std::string>> find_source_photo(sql::Db& db, const fs::path& root,
                                                     const ProfileSourceHint& hint) {
  // Trashed photos and sessions are left out, and so are reference photos. The COALESCE turns
  // missing paths into texts, which read_candidate needs as it reads plain strings.
  ZV_TRY(auto st, db.prepare("SELECT p.id, COALESCE(p.proxy_path, ''), COALESCE(p.raw_path, '') "
                             "FROM photos p JOIN sessions s ON s.id = p.session_id "
                             "WHERE s.patient_id = ?1 AND p.deleted_at IS NULL "
                             "AND s.deleted_at IS NULL AND COALESCE(p.is_reference, 0) = 0"));
  ZV_TRY_VOID(st.bind(1, hint.patient_id));
  const std::string wanted = comparable_hint(hint.original_path);
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) break;
    auto c = read_candidate(st.row());
    // A row that cannot be read is passed over, so it does not hide a match further on.
    if (!c) continue;
    for (const std::string* stored : {&c->proxy_path, &c->raw_path}) {
      // Joined to the root, an empty path would name the root folder, not a photo.
      if (stored->empty()) continue;
      if (comparable_path(root, *stored) == wanted) return std::optional<std::string>(c->id);
    }
  }
  return std::optional<std::string>();
}

}  // namespace

// Checks everything before touching the disk, then writes the file, removes the other pictures and
// only then updates the row. Returns the file name stored in the row, not its full path.
Result<std::string> patient_save_profile_picture(
    CatalogState& state, const std::string& patient_id, const std::vector<std::uint8_t>& image,
    const std::string& extension, const std::optional<std::string>& source_photo_id) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  CatalogManager& m = **guard;
  ZV_TRY_VOID(check_patient_id(patient_id));
  const auto kind = kind_of_extension(extension);
  if (!kind)
    return fail("Format d'image de profil non pris en charge (jpg, jpeg, png ou webp attendu)");
  // The extension alone is not believed: the bytes must carry the signature of the kind it
  // announces.
  if (!looks_like(*kind, image))
    return fail("Image de profil invalide : le contenu n'est pas une image " + extension);
  // Looked up before the folder is made, so an unknown patient leaves no stray folder behind.
  auto exists = m.conn.query_optional("SELECT 1 FROM patients WHERE id = ?", {patient_id},
                                      [](const sql::Row&) { return true; });
  if (!exists) return fail("Erreur mise à jour DB profil: " + exists.error());
  if (!exists->has_value()) return fail("Patient introuvable");

  const fs::path folder = patient_profile_dir(m.config.media_path, patient_id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Erreur création dossier profil: " + error_code_text(ec));
  const std::string name = std::string(kProfilePrefix) + extension;
  auto written = write_file(folder / name, image);
  if (!written) return fail("Erreur écriture image profil: " + written.error());
  // Done only once the new file is complete, so a failed write under a new extension leaves the
  // earlier picture in place.
  remove_other_pictures(folder, name);

  // Taken from the bytes just written, so avatar_to_resend finds the same digest when it hashes
  // the unchanged file.
  const std::string digest = hashing::blake3_hex(std::span<const std::uint8_t>(image));
  std::optional<std::string> source;
  if (source_photo_id) {
    // A blank photo id counts as none given.
    std::string s(trim_unicode(*source_photo_id));
    if (!s.empty()) source = std::move(s);
  }
  // The source photo has three cases: with no id given the stored one stays, a photo from one of
  // this patient's sessions is recorded, and another patient's or an unknown photo sets the column
  // to NULL.
  auto updated = m.conn.execute(
      "UPDATE patients SET profil_picture = ?1, profil_picture_hash = ?2, "
      "profil_source_photo_id = CASE WHEN ?4 IS NULL THEN profil_source_photo_id "
      "WHEN EXISTS (SELECT 1 FROM photos p JOIN sessions s ON s.id = p.session_id "
      "WHERE p.id = ?4 AND s.patient_id = ?3) THEN ?4 ELSE NULL END, "
      "updated_at = datetime('now') WHERE id = ?3",
      {name, digest, patient_id, source});
  if (!updated) return fail("Erreur mise à jour DB profil: " + updated.error());
  // The receiver sync compares this with the server's hash; losing it only costs a re-upload.
  (void)ensure_avatar_local_state(m.conn);
  (void)m.conn.execute(
      "INSERT OR REPLACE INTO avatar_local_state (patient_id, file_hash) VALUES (?1, ?2)",
      {patient_id, digest});
  return name;
}

// Gives the path of the picture to send, or nothing when the file still has the recorded digest or
// a name is refused. Without a file name, "profile.jpg" is assumed.
std::optional<fs::path> avatar_to_resend(const fs::path& root_path, const std::string& patient_id,
                                         const std::string& recorded_digest,
                                         const std::optional<std::string>& file_name) {
  const std::string name = file_name.value_or("profile.jpg");
  // The sync would send whatever file the path names: a row must not point it outside.
  if (!is_plain_component(patient_id) || !is_plain_component(name)) return std::nullopt;
  const fs::path file = patient_profile_dir(root_path / "media", patient_id) / name;
  auto digest = hashing::hash_file_blake3(file);
  // A file that cannot be hashed is not taken as unchanged: its path is returned, and the caller
  // has to cope with a file it may not be able to read.
  if (digest && *digest == recorded_digest) return std::nullopt;
  return file;
}

// Changes the row only; the picture file stays on disk. The source photo goes with the picture, so
// a later one does not inherit it.
Status patient_remove_profile_picture(CatalogState& state, const std::string& patient_id) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  auto r = (*guard)->conn.execute(
      "UPDATE patients SET profil_picture = NULL, profil_picture_hash = '', "
      "profil_source_photo_id = NULL, updated_at = datetime('now') WHERE id = ?1",
      {patient_id});
  if (!r) return fail("Erreur suppression référence profil: " + r.error());
  return {};
}

// Returns how many patients received a source photo. A source already recorded is never replaced,
// so the same hints can be given again without effect on those patients.
Result<std::int64_t> patient_profile_source_backfill(CatalogState& state,
                                                     const std::vector<ProfileSourceHint>& hints) {
  ZV_TRY(auto guard, lock_open_catalog(state));
  CatalogManager& m = **guard;
  std::int64_t total = 0;
  for (const auto& hint : hints) {
    ZV_TRY(auto eligible,
           m.conn.query_value<std::int64_t>(
               "SELECT COUNT(*) FROM patients WHERE id = ?1 AND deleted_at IS NULL "
               "AND COALESCE(profil_picture, '') <> '' AND profil_source_photo_id IS NULL",
               {hint.patient_id}));
    // Passes over patients that are unknown, trashed, without a picture or already filled. With
    // two matching hints for one patient, the first is written and the second stops here, for a
    // total of 1.
    if (eligible < 1) continue;
    ZV_TRY(auto photo, find_source_photo(m.conn, m.config.root_path, hint));
    if (!photo) continue;
    ZV_TRY(auto n, m.conn.execute("UPDATE patients SET profil_source_photo_id = ?2, "
                                  "updated_at = datetime('now') "
                                  "WHERE id = ?1 AND profil_source_photo_id IS NULL",
                                  {hint.patient_id, *photo}));
    total += n;
  }
  return total;
}

}  // namespace zv::catalog
