/*
 * Opens a package, refuses one that lacks the expected strict shape, and hands out its manifest,
 * rows and originals. open_envoi_file comes first: the OpenEnvoi it returns keeps the ZIP handle
 * that row reading, member lookup and extraction use. check_envoi_rows then ties the rows to the
 * manifest and to the archive's members, and extract_original verifies an original's bytes as it
 * writes them. A malformed package gives kNotAnEnvoi, a missing original kIncomplete, and an
 * original whose bytes differ kDamaged.
 */
#include "zelvio/envoi/lecture.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <set>

#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/hashing/hashing.h"
#include "zelvio/envoi/paquet.h"
#include "zelvio/receiver/pairing_store.h"

namespace zv::envoi {

// The archive is only read, so it ends with zip_discard, which writes nothing back; zip_close is
// the call that commits changes.
struct OpenEnvoi::Archive {
  zip_t* za = nullptr;
  ~Archive() {
    if (za) zip_discard(za);
  }
};

namespace {

constexpr std::size_t kBuffer = 8192;
// Large pieces keep the calls through the archive's layers and the writes few.
constexpr std::size_t kCopyBuffer = 1024 * 1024;
constexpr zip_uint64_t kMaxManifest = 1024 * 1024;
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;
constexpr const char* kDamaged =
    "Un fichier de l'envoi est abîmé : son contenu ne correspond pas à son empreinte.";

struct ZipFile {
  zip_file_t* f = nullptr;
  ~ZipFile() {
    if (f) zip_fclose(f);
  }
};

// Every member stored, unencrypted, and named once: anything else is no package of ours.
Status check_members(zip_t* za) {
  const zip_int64_t n = zip_get_num_entries(za, 0);
  std::set<std::string> names;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    // ZIP_FL_ENC_RAW gives the names as stored, so duplicates are compared byte for byte. The name
    // is inserted last, once it is known to be present. An archive without members passes here and
    // fails on the missing manifest.
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) < 0 ||
        !(st.valid & ZIP_STAT_NAME) || st.comp_method != ZIP_CM_STORE ||
        st.encryption_method != ZIP_EM_NONE || !names.insert(st.name).second)
      return fail(kNotAnEnvoi);
  }
  return {};
}

Result<std::string> read_small_member(zip_t* za, const char* name, zip_uint64_t limit) {
  zip_stat_t st;
  if (zip_stat(za, name, 0, &st) < 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > limit)
    return fail(kNotAnEnvoi);
  ZipFile f{zip_fopen(za, name, 0)};
  if (!f.f) return fail(kNotAnEnvoi);
  std::string out(st.size, '\0');
  zip_uint64_t got = 0;
  // zip_fread may hand over less than asked, so the loop goes on until the declared size is
  // reached; an end before that is a refusal.
  while (got < st.size) {
    const zip_int64_t n = zip_fread(f.f, out.data() + got, st.size - got);
    if (n <= 0) return fail(kNotAnEnvoi);
    got += static_cast<zip_uint64_t>(n);
  }
  return out;
}

std::string trimmed(const json& v) { return receiver::trim_unicode(v.get<std::string>()); }

const json* member(const json& contenu, const char* key) {
  auto it = contenu.find(key);
  return it == contenu.end() ? nullptr : &*it;
}

bool text_is(const json* v, const std::string& expected) {
  return v && v->is_string() && v->get_ref<const std::string&>() == expected;
}

bool plain_text(const json* v) {
  return v && v->is_string() && catalog::is_plain_component(v->get<std::string>());
}

// Missing, fractional or non-numeric values, and those above INT64_MAX, count as 1. Other integers
// keep their low 32 bits: 4294967299, which is 2^32 + 3, gives 3.
std::int32_t orientation_of(const json& contenu) {
  const json* v = member(contenu, "orientation");
  if (!v) return 1;
  if (v->is_number_integer() && !v->is_number_unsigned())
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v->get<std::int64_t>()));
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= INT64_MAX)
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v->get<std::uint64_t>()));
  return 1;
}

// One row on its own: an accepted table, an id that its content repeats, ids that may name
// folders, and a modification time that the import can stamp over.
bool row_is_sound(const LigneEnvoi& r) {
  if (!is_envoi_table(r.table) || r.id.empty()) return false;
  const json* id = member(r.contenu, "id");
  if (!id || !id->is_string()) return false;
  // The content's id is trimmed before the comparison, so " 12 " agrees with a row id of "12".
  const std::string t = trimmed(*id);
  if (t.empty() || t != r.id) return false;
  // An absent, non-text or empty updated_at is accepted; any other must equal the row's own,
  // without trimming.
  if (const json* u = member(r.contenu, "updated_at");
      u && u->is_string() && !u->get_ref<const std::string&>().empty() && !text_is(u, r.updated_at))
    return false;
  if ((r.table == "patients" || r.table == "sessions") && !catalog::is_plain_component(r.id))
    return false;
  if (r.table == "sessions" && !plain_text(member(r.contenu, "patient_id"))) return false;
  if (r.table == "photos" && !plain_text(member(r.contenu, "session_id"))) return false;
  return true;
}

}  // namespace

bool is_envoi_table(std::string_view t) {
  for (const char* a : {"photos", "classes", "patients", "sessions", "specialities",
                        "custom_labels", "clinical_cases", "photo_edit_events"})
    if (t == a) return true;
  return false;
}

Result<OpenEnvoi> open_envoi_file(const fs::path& chemin) {
  auto file = RegularFile::open(chemin);
  if (!file) return fail("Impossible d'ouvrir le fichier : " + file.error());
  int err = 0;
  auto archive = std::make_shared<OpenEnvoi::Archive>();
  // The archive takes the descriptor only when it opens.
  archive->za = zip_fdopen(file->fd(), ZIP_CHECKCONS, &err);
  if (!archive->za) return fail(kNotAnEnvoi);
  (void)file->release();
  // From here the archive owns the descriptor, and a refusal below frees it through Archive's
  // destructor. Members are checked before any of them is read.
  ZV_TRY_VOID(check_members(archive->za));
  ZV_TRY(std::string text, read_small_member(archive->za, "envoi.json", kMaxManifest));
  auto m = sync_proto::read_manifeste(text);
  if (!m) return fail(kNotAnEnvoi);
  // Formats up to 1 are read; 2 already gives kTooNew, so the manifest must parse before this
  // answer is possible.
  if (m->format > 1) return fail(kTooNew);
  return OpenEnvoi(std::move(m).value(), std::move(archive));
}

// Splits the member into lines across buffer borders: a line begun in one 8192-byte read is
// continued by the next. Blank lines are skipped, and one bad line refuses the whole package.
Result<std::vector<LigneEnvoi>> read_envoi_rows(const OpenEnvoi& pkg) {
  ZipFile f{zip_fopen(pkg.archive().za, "lignes.jsonl", 0)};
  if (!f.f) return fail(kNotAnEnvoi);
  std::vector<LigneEnvoi> rows;
  std::string line;
  auto take = [&]() -> Status {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!receiver::trim_unicode(line).empty()) {
      auto row = sync_proto::read_ligne_envoi(line);
      if (!row) return fail(kNotAnEnvoi);
      rows.push_back(std::move(row).value());
    }
    line.clear();
    return {};
  };
  char buf[kBuffer];
  for (;;) {
    const zip_int64_t n = zip_fread(f.f, buf, sizeof buf);
    if (n < 0) return fail(kNotAnEnvoi);
    if (n == 0) break;
    for (zip_int64_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        ZV_TRY_VOID(take());
      } else {
        line.push_back(buf[i]);
        // Tested after each byte, so a member without line breaks cannot grow the string past the
        // limit by more than one byte.
        if (line.size() > kMaxLine) return fail(kNotAnEnvoi);
      }
    }
  }
  // The last line may lack its line break; after a final break this call sees an empty line and
  // adds nothing.
  ZV_TRY_VOID(take());
  return rows;
}

Result<std::vector<EnvoiOriginal>> check_envoi_rows(const Manifeste& m,
                                                    const std::vector<LigneEnvoi>& rows,
                                                    const OpenEnvoi& pkg) {
  // All photo ids are gathered before events are looked at, since an event's row may come before
  // its photo's.
  std::set<std::string> photo_ids;
  for (const auto& r : rows) {
    if (!row_is_sound(r)) return fail(kNotAnEnvoi);
    if (r.table == "photos") photo_ids.insert(r.id);
  }
  // An event may only rewrite the history of a photo the package brings.
  for (const auto& r : rows)
    if (r.table == "photo_edit_events") {
      const json* p = member(r.contenu, "photo_id");
      if (!p || !p->is_string() || !photo_ids.count(p->get<std::string>()))
        return fail(kNotAnEnvoi);
    }
  int cases = 0;
  for (const auto& r : rows)
    if (r.table == "clinical_cases") {
      if (r.id != m.casId) return fail(kNotAnEnvoi);
      ++cases;
    }
  if (cases != 1) return fail(kNotAnEnvoi);

  // One entry per photo row, in row order; photos sharing a hash each get their own.
  std::vector<EnvoiOriginal> out;
  for (const auto& r : rows) {
    if (r.table != "photos") continue;
    const json* h = member(r.contenu, "raw_content_hash");
    if (!h || !h->is_string()) return fail(kNotAnEnvoi);
    const std::string hash = trimmed(*h);
    if (hash.empty() || !is_valid_empreinte(hash)) return fail(kNotAnEnvoi);
    if (!has_original_member(pkg, hash)) return fail(kIncomplete);
    EnvoiOriginal o;
    o.photo_id = r.id;
    o.empreinte = hash;
    if (const json* n = member(r.contenu, "original_filename"); n && n->is_string()) {
      std::string name = trimmed(*n);
      if (!name.empty()) o.original_filename = std::move(name);
    }
    o.orientation = orientation_of(r.contenu);
    out.push_back(std::move(o));
  }
  return out;
}

bool has_original_member(const OpenEnvoi& pkg, const std::string& empreinte) {
  if (!is_valid_empreinte(empreinte)) return false;
  return zip_name_locate(pkg.archive().za, ("originaux/" + empreinte).c_str(), 0) >= 0;
}

// Creates or overwrites the destination and hashes the bytes on the way. The digest is known only
// after the last one, so the file holds unverified content until success is returned; once it has
// been opened, each failure removes it.
Status extract_original(const OpenEnvoi& pkg, const std::string& empreinte,
                        const fs::path& destination) {
  if (!is_valid_empreinte(empreinte)) return fail(kNotAnEnvoi);
  ZipFile f{zip_fopen(pkg.archive().za, ("originaux/" + empreinte).c_str(), 0)};
  if (!f.f) return fail(kIncomplete);
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(last_os_error_text());
  auto failed = [&](std::string message) -> Status {
    ::close(fd);
    ::unlink(destination.c_str());
    return fail(std::move(message));
  };
  hashing::Blake3 hasher;
  const std::unique_ptr<char[]> piece(new char[kCopyBuffer]);
  char* buf = piece.get();
  for (;;) {
    const zip_int64_t n = zip_fread(f.f, buf, kCopyBuffer);
    if (n < 0) {
      if (zip_error_code_zip(zip_file_get_error(f.f)) == ZIP_ER_CRC) return failed(kDamaged);
      return failed(zip_file_strerror(f.f));
    }
    if (n == 0) break;
    hasher.update(buf, static_cast<std::size_t>(n));
    // write may take only part of the piece, and a signal may interrupt it before any byte went.
    for (zip_int64_t off = 0; off < n;) {
      const ssize_t w = ::write(fd, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return failed(last_os_error_text());
      off += w;
    }
  }
  if (hasher.finalize_hex() != empreinte) return failed(kDamaged);
  // close can report a delayed write error. The descriptor is not closed a second time, so this
  // path bypasses `failed`; the text is taken before unlink can change errno.
  if (::close(fd) != 0) {
    const std::string e = last_os_error_text();
    ::unlink(destination.c_str());
    return fail(e);
  }
  return {};
}

}  // namespace zv::envoi
