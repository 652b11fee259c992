/*
 * Builds the rows of one package from a row source and a selection. The entry point wraps a
 * one-call builder that first gathers photos, keeping those whose session and patient can leave,
 * then their edit events and the shared rows they refer to. It then writes the output rows: each
 * passes through a column allow-list, and ids of patients, sessions, photos, events and devices
 * are replaced by ids derived from the case id. Because an id depends only on its kind word and
 * old value, links between rows still match after the change. Gathering fills the builder's lists,
 * and the writing steps only read them, so gathering has to be finished first.
 */
#include <cstdio>
#include <limits>
#include <map>
#include <set>

#include "../../digest.h"
#include "zelvio/core/text.h"
#include "zelvio/sync_proto/codes.h"
#include "zelvio/sync_proto/envoi_rows.h"

#ifndef ZELVIO_TAG_ENVOI_ID
#error "ZELVIO_TAG_ENVOI_ID must be set by the build"
#endif

namespace zv::sync_proto {

const std::string_view kEnvoiIdTag = ZELVIO_TAG_ENVOI_ID;
// A tag of another length stops the compilation; a changed tag of the same length would still
// build but give different ids for the same case.
static_assert(std::string_view(ZELVIO_TAG_ENVOI_ID).size() == 15, "the re-keying tag has 15 bytes");

// Hashes the tag and the three inputs, keeps the first 16 of the 32 digest bytes and writes them
// as a UUID. The kind word keeps a patient and a session with the same old id apart.
std::string derive_envoi_id(std::string_view case_id, std::string_view kind,
                            std::string_view old_id) {
  Digest d = sha256_joined(kEnvoiIdTag, case_id, kind, old_id);
  // The high half of byte 6 becomes the version, 8, and the top two bits of byte 8 become the UUID
  // variant, binary 10. For example 0x3C in byte 6 turns into 0x8C, and 0xF1 in byte 8 into 0xB1.
  // The other 122 bits stay as hashed.
  d[6] = static_cast<unsigned char>(0x80 | (d[6] & 0x0F));
  d[8] = static_cast<unsigned char>(0x80 | (d[8] & 0x3F));
  const std::string hex = lower_hex(std::string_view(reinterpret_cast<const char*>(d.data()), 16));
  // The 32 hex digits are cut 8-4-4-4-12, which with four dashes gives 36 characters.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// Accepts both forms in which a list column can arrive. Elements that are not text are skipped, so
// ["a",3,"b"] gives a and b, and a text that does not parse gives an empty list.
std::vector<std::string> string_list_from_json(const json& v) {
  json parsed;
  const json* list = &v;
  if (v.is_string()) {
    auto p = parse_json(v.get_ref<const std::string&>());
    if (!p) return {};
    // `list` points at `parsed` from here on, which is why `parsed` is declared outside this
    // block.
    parsed = std::move(p).value();
    list = &parsed;
  }
  std::vector<std::string> out;
  if (!list->is_array()) return out;
  for (const auto& e : *list)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string json_list_text(const std::vector<std::string>& list) {
  try {
    // dump() throws when a text is not valid UTF-8; the catch below turns that into an empty list.
    return json(list).dump();
  } catch (const json::exception&) {
    return "[]";
  }
}

namespace {

constexpr const char* kDefaultTitle = "Envoi d'un confrère";

// Tells a missing column (null pointer) from a column holding JSON null (pointer to a null value).
// The pointer leads into `row` and must not be used after the row is changed or moved.
const json* field(const json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}
// True for a non-empty JSON string only, so a missing column, a null and "" all count as having no
// value. The deletion, link and title checks rely on this.
bool is_text(const json* v) {
  return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}
bool has_text(const json& row, const char* key) { return is_text(field(row, key)); }
// The value when it is a JSON string, else the empty text.
std::string text_of(const json& row, const char* key) {
  const json* v = field(row, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Copies the allowed columns and nothing else. `table` must be one that envoi_columns lists, since
// the result is dereferenced without a test. A column missing from the row stays missing in the
// copy, while a null one is copied as null.
json keep_columns(const json& row, const char* table, bool keep_identity) {
  const EnvoiColumns& cols = *envoi_columns(table);
  json out = json::object();
  for (const char* k : cols.always)
    if (const json* v = field(row, k)) out[k] = *v;
  if (keep_identity)
    for (const char* k : cols.with_identity)
      if (const json* v = field(row, k)) out[k] = *v;
  return out;
}

// Filters the metadata text by key, ignoring ASCII case. Keys starting with "gps" go even when the
// identity is kept. For {"GPSLatitude":1,"Artist":"x","Make":"y"}, keeping the identity leaves
// Artist and Make, and not keeping it leaves Make alone. A text that is not a JSON object becomes
// null, since it has no keys to filter.
json cleaned_exif(const json& value, bool keep_identity) {
  if (!value.is_string()) return value;
  auto parsed = parse_json(value.get_ref<const std::string&>());
  if (!parsed || !parsed->is_object()) return nullptr;
  json obj = std::move(parsed).value();
  for (auto it = obj.begin(); it != obj.end();) {
    const std::string k = ascii_lower_text(it.key());
    const bool drop = k.rfind("gps", 0) == 0 ||
                      (!keep_identity && (k == "artist" || k == "software" || k == "description"));
    // erase() already gives the next position, so the iterator advances by one or the other, never
    // both.
    it = drop ? obj.erase(it) : std::next(it);
  }
  return dump_compact(obj);
}

// Picks the extension for a renamed photo. The one in the file name is used if it has 1 to 5
// characters, all a-z or 0-9; otherwise the MIME type decides, and "bin" is the last resort. So
// "jpeg" is kept, while a six-letter "backup" on an image/png photo gives "png".
std::string anonymous_extension(const json& photo) {
  const std::string name = text_of(photo, "original_filename");
  if (const auto found = lower_extension(name, LeadingDot::starts_the_extension)) {
    const std::string& ext = *found;
    bool ok = !ext.empty() && ext.size() <= 5;
    for (char c : ext) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    if (ok) return ext;
  }
  const std::string mime = text_of(photo, "mime_type");
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/tiff") return "tif";
  if (mime == "image/heic" || mime == "image/heif") return "heic";
  return "bin";
}

std::optional<std::int64_t> recorded_size(const json& photo) {
  const json* v = field(photo, "byte_size");
  if (!v) return std::nullopt;
  // The unsigned case is tested first because is_number_integer() is true for unsigned numbers
  // too, and a value above the signed 64-bit maximum has to end as unknown instead of wrapping to
  // a negative size.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// Recognises the old form by a plain search for "refWidth" in the parameter text. An event with no
// parameter text, or of another edit type, does not count.
bool is_legacy_crop(const json& event) {
  const std::string type = text_of(event, "edit_type");
  if (type != "crop" && type != "straighten") return false;
  const json* v = field(event, "parameter_value");
  return is_text(v) && v->get_ref<const std::string&>().find("refWidth") == std::string::npos;
}

// Wraps a finished content object as a package row. The id is read from the content, so callers
// set the new id before calling. Without an updated_at the creation time stands in, and with
// neither the text is empty.
LigneEnvoi row_of(const char* table, json content) {
  LigneEnvoi l;
  l.table = table;
  l.id = text_of(content, "id");
  if (has_text(content, "updated_at"))
    l.updated_at = text_of(content, "updated_at");
  else
    l.updated_at = text_of(content, "created_at");
  // The move comes last because the id and the time above are read from `content`.
  l.contenu = std::move(content);
  return l;
}

// The build's state; lives for one call.
class Builder {
 public:
  // Keeps references to both arguments, so the source and the selection have to outlive the
  // builder.
  Builder(EnvoiRowSource& s, const EnvoiSelection& sel) : src_(s), sel_(sel) {}
  Result<EnvoiContent> run();

 private:
  Result<json> case_row();
  Result<json> composition_row();
  Result<bool> session_leaves(const std::string& session_id);
  Result<bool> patient_leaves(const std::string& patient_id);
  Status reference(const char* table, const json* id);
  Status collect_photos(const json& case_row);
  Result<std::vector<Avertissement>> collect_events();
  Status collect_references(const json& case_row);
  void add_patient_rows(EnvoiContent& out) const;
  void add_session_rows(EnvoiContent& out) const;
  std::vector<std::string> add_photo_rows(EnvoiContent& out) const;
  void add_event_rows(EnvoiContent& out) const;
  void add_case_row(EnvoiContent& out, const json& case_row,
                    const std::vector<std::string>& new_photo_ids) const;
  std::string rekey(std::string_view kind, std::string_view old) const {
    return derive_envoi_id(sel_.case_id, kind, old);
  }

  EnvoiRowSource& src_;
  const EnvoiSelection& sel_;
  // Answers already given for each session and patient id, refusals included. They save lookups
  // and also ensure that a row is gathered once however many photos share it.
  std::map<std::string, bool> session_verdicts_, patient_verdicts_;
  // Catalogue rows in the order they were first met, still with their old ids. The order of
  // patients_ and photos_ decides the numbers in anonymous names.
  std::vector<json> patients_, sessions_, photos_;
  std::vector<std::pair<std::string, std::vector<json>>> events_;
  // (table, id) pairs already looked up, found or not; the table is part of the key because two
  // tables may hold the same id.
  std::set<std::pair<std::string, std::string>> referenced_;
  std::vector<LigneEnvoi> referenced_rows_;
  std::vector<Avertissement> warnings_;
};

// Makes up a row shaped like a stored case for photos picked by hand, so that the later steps
// treat both the same way. Ids of photos that are gone stay in the list here; collect_photos turns
// them into warnings.
Result<json> Builder::composition_row() {
  const auto& ids = *sel_.photo_ids;
  if (ids.empty()) return fail("Aucune photo à envoyer : glissez des photos dans la composition.");
  std::set<std::string> met;
  std::vector<std::optional<std::string>> specialities;
  for (const auto& id : ids) {
    ZV_TRY(auto photo, src_.row_by_id("photos", id));
    if (!photo) continue;
    const std::string session_id = text_of(*photo, "session_id");
    // Several photos often share a session; each session is read once for its speciality.
    if (!met.insert(session_id).second) continue;
    ZV_TRY(auto session, src_.row_by_id("sessions", session_id));
    if (!session) continue;
    std::optional<std::string> sp;
    if (has_text(*session, "specialty_id")) sp = text_of(*session, "specialty_id");
    // Collects the distinct specialities, with "none" counting as one of them. Two sessions of
    // speciality A give A; one of A and one without any give two entries, and so a null speciality
    // below.
    if (std::find(specialities.begin(), specialities.end(), sp) == specialities.end())
      specialities.push_back(sp);
  }
  json row = json::object();
  row["id"] = sel_.case_id;
  row["title"] = kDefaultTitle;
  row["specialty_id"] =
      specialities.size() == 1 && specialities[0] ? json(*specialities[0]) : json();
  row["photo_ids"] = json_list_text(ids);
  row["created_at"] = sel_.creation_time;
  row["updated_at"] = sel_.creation_time;
  return row;
}

Result<json> Builder::case_row() {
  if (sel_.photo_ids) return composition_row();
  ZV_TRY(auto row, src_.row_by_id("clinical_cases", sel_.case_id));
  if (!row) return fail("Ce cas clinique n'existe plus.");
  return std::move(*row);
}

// Decides whether a patient can leave and gathers the row on the first yes. A missing or deleted
// patient is remembered as a no.
Result<bool> Builder::patient_leaves(const std::string& patient_id) {
  if (auto it = patient_verdicts_.find(patient_id); it != patient_verdicts_.end())
    return it->second;
  ZV_TRY(auto patient, src_.row_by_id("patients", patient_id));
  const bool ok = patient && !has_text(*patient, "deleted_at");
  if (ok) patients_.push_back(std::move(*patient));
  patient_verdicts_[patient_id] = ok;
  return ok;
}

// A session leaves if it exists, is not deleted and its patient leaves too. The patient is asked
// only once the session itself has passed, so no patient is gathered for a deleted session.
Result<bool> Builder::session_leaves(const std::string& session_id) {
  if (auto it = session_verdicts_.find(session_id); it != session_verdicts_.end())
    return it->second;
  ZV_TRY(auto session, src_.row_by_id("sessions", session_id));
  bool ok = false;
  if (session && !has_text(*session, "deleted_at")) {
    ZV_TRY(ok, patient_leaves(text_of(*session, "patient_id")));
    if (ok) sessions_.push_back(std::move(*session));
  }
  session_verdicts_[session_id] = ok;
  return ok;
}

// Gathers one shared row. An empty id or a row that is not found is passed over without failing
// the build. These rows keep their own ids, so the speciality, class and label ids copied into
// other rows still point at them.
Status Builder::reference(const char* table, const json* id) {
  if (!is_text(id)) return {};
  const std::string key = id->get<std::string>();
  if (!referenced_.insert({table, key}).second) return {};
  ZV_TRY(auto row, src_.row_by_id(table, key));
  if (!row) return {};
  // Of the shared rows, labels alone lose a column; the rest of the row travels as stored.
  if (std::string_view(table) == "custom_labels") row->erase("reference_image_path");
  referenced_rows_.push_back(row_of(table, std::move(*row)));
  return {};
}

// The case's photos that can leave: each once, not deleted, with its original file and in a
// session that leaves; the others become warnings.
Status Builder::collect_photos(const json& case_row) {
  using Kind = Avertissement::Kind;
  std::set<std::string> examined;
  for (const auto& photo_id : string_list_from_json(case_row.value("photo_ids", json()))) {
    // A photo listed twice is handled at its first place, so it gives neither two rows nor two
    // warnings.
    if (!examined.insert(photo_id).second) continue;
    ZV_TRY(auto photo, src_.row_by_id("photos", photo_id));
    if (!photo || has_text(*photo, "deleted_at")) {
      warnings_.push_back({Kind::PhotoAbsente, photo_id});
      continue;
    }
    if (!has_text(*photo, "raw_content_hash")) {
      warnings_.push_back({Kind::PhotoSansOriginal, photo_id});
      continue;
    }
    // This check comes last because a yes also gathers the session and its patient. A photo
    // refused earlier therefore never brings along a session that no leaving photo uses.
    ZV_TRY(bool leaves, session_leaves(text_of(*photo, "session_id")));
    if (!leaves) {
      warnings_.push_back({Kind::PhotoAbsente, photo_id});
      continue;
    }
    // This warning does not hold the photo back. A photo with no geometry_model gives no warning.
    if (has_text(*photo, "geometry_model") && text_of(*photo, "geometry_model") != "parametric")
      warnings_.push_back({Kind::GeometrieAncienne, photo_id});
    photos_.push_back(std::move(*photo));
  }
  if (photos_.empty())
    return fail(
        "Aucune photo de ce cas ne peut partir : elles sont supprimées ou sans fichier d'origine.");
  return {};
}

// The edit events of every photo that leaves; a photo with a crop of the old kind gives one
// warning, which the content lists after the others.
Result<std::vector<Avertissement>> Builder::collect_events() {
  std::vector<Avertissement> crop_warnings;
  for (const auto& p : photos_) {
    const std::string id = text_of(p, "id");
    ZV_TRY(auto events, src_.edit_events_of_photo(id));
    for (const auto& e : events)
      if (is_legacy_crop(e)) {
        // One warning per photo is enough, however many old crops it has. The loop only searches;
        // all the events are stored below.
        crop_warnings.push_back({Avertissement::Kind::RecadrageAncien, id});
        break;
      }
    events_.emplace_back(id, std::move(events));
  }
  return crop_warnings;
}

// The shared rows the leaving rows point at: specialities, classes and labels.
Status Builder::collect_references(const json& case_row) {
  // The order of these calls fixes the order of the shared rows, and a speciality used by both the
  // case and a session is added once.
  ZV_TRY_VOID(reference("specialities", field(case_row, "specialty_id")));
  for (const auto& s : sessions_) {
    ZV_TRY_VOID(reference("specialities", field(s, "specialty_id")));
    for (const auto& c : string_list_from_json(s.value("class_ids", json()))) {
      const json id = c;
      ZV_TRY_VOID(reference("classes", &id));
    }
  }
  for (const auto& p : photos_) ZV_TRY_VOID(reference("custom_labels", field(p, "label_id")));
  return {};
}

// Patients re-keyed; without the identity, named "anonyme" (numbered when there are several).
void Builder::add_patient_rows(EnvoiContent& out) const {
  for (std::size_t i = 0; i < patients_.size(); ++i) {
    const json& p = patients_[i];
    json c = keep_columns(p, "patients", out.keep_identity);
    c["id"] = rekey("patient", text_of(p, "id"));
    // nom and prenom are among the columns always copied, so the real name is in `c` until it is
    // overwritten here. One patient becomes "anonyme"; three become "anonyme 1", "anonyme 2" and
    // "anonyme 3".
    if (!out.keep_identity) {
      c["nom"] =
          patients_.size() == 1 ? std::string("anonyme") : "anonyme " + std::to_string(i + 1);
      c["prenom"] = "Patient";
    }
    out.rows.push_back(row_of("patients", std::move(c)));
  }
}

void Builder::add_session_rows(EnvoiContent& out) const {
  for (const auto& s : sessions_) {
    json c = keep_columns(s, "sessions", out.keep_identity);
    c["id"] = rekey("session", text_of(s, "id"));
    // Same kind word and old id as in add_patient_rows, hence the same new id; changing the word
    // in one place would break the link.
    c["patient_id"] = rekey("patient", text_of(s, "patient_id"));
    out.rows.push_back(row_of("sessions", std::move(c)));
  }
}

// Photos re-keyed, with links only to photos that leave too, and one file per original content;
// gives the photos' new ids in order.
std::vector<std::string> Builder::add_photo_rows(EnvoiContent& out) const {
  const bool keep = out.keep_identity;
  // Filled completely before the rows are written, because a photo may link to one that comes
  // later in the list.
  std::set<std::string> carried;
  for (const auto& p : photos_)
    if (has_text(p, "id")) carried.insert(text_of(p, "id"));
  std::vector<std::string> new_photo_ids;
  std::set<std::string> met_hashes;
  for (std::size_t i = 0; i < photos_.size(); ++i) {
    const json& p = photos_[i];
    json c = keep_columns(p, "photos", keep);
    const std::string new_id = rekey("photo", text_of(p, "id"));
    c["id"] = new_id;
    new_photo_ids.push_back(new_id);
    c["session_id"] = rekey("session", text_of(p, "session_id"));
    // Both link columns are always written. A link to a photo that stays behind becomes null,
    // since the receiver would have no row for it.
    for (const char* k : {"parent_id", "duplicate_of"}) {
      const json* v = field(p, k);
      c[k] = is_text(v) && carried.count(v->get<std::string>())
                 ? json(rekey("photo", v->get<std::string>()))
                 : json();
    }
    // With the link to its original gone, the photo can no longer be marked as a duplicate.
    if (c["duplicate_of"].is_null() && c.contains("is_duplicate")) c["is_duplicate"] = 0;
    if (c.contains("exif_json")) c["exif_json"] = cleaned_exif(c["exif_json"], keep);
    if (!keep) {
      char num[24];
      // At least two digits: the third photo gives "photo-03" and the 120th "photo-120". The
      // position is that among leaving photos, so a refused photo leaves no gap.
      std::snprintf(num, sizeof num, "%02zu", i + 1);
      c["original_filename"] = "photo-" + std::string(num) + "." + anonymous_extension(p);
    }
    const std::string hash = text_of(p, "raw_content_hash");
    // Photos with the same content share one file, counted once in the total and sized by the
    // first of them. Two photos of one 5000-byte original give two rows, one file and 5000 bytes.
    // An unknown size adds 0.
    if (met_hashes.insert(hash).second) {
      FichierEnvoi f{hash, recorded_size(p)};
      out.total_bytes += f.taille.value_or(0);
      out.files.push_back(std::move(f));
    }
    out.rows.push_back(row_of("photos", std::move(c)));
  }
  return new_photo_ids;
}

void Builder::add_event_rows(EnvoiContent& out) const {
  for (const auto& [photo_id, events] : events_)
    for (const auto& e : events) {
      // The event table lists no identity columns, so passing false here drops nothing that the
      // identity option would have kept.
      json c = keep_columns(e, "photo_edit_events", false);
      c["id"] = rekey("event", text_of(e, "id"));
      c["photo_id"] = rekey("photo", photo_id);
      c["device_id"] = rekey("device", text_of(e, "device_id"));
      // An undo-like link is re-keyed with the same word as the event ids, so it matches its
      // target's new id. An empty one is left as copied.
      if (has_text(e, "target_event_id"))
        c["target_event_id"] = rekey("event", text_of(e, "target_event_id"));
      out.rows.push_back(row_of("photo_edit_events", std::move(c)));
    }
}

// The case itself, last: its title (the one chosen, else its own, else the default) and the
// new ids of its photos.
void Builder::add_case_row(EnvoiContent& out, const json& case_row,
                           const std::vector<std::string>& new_photo_ids) const {
  if (sel_.title && !sel_.title->empty())
    out.title = *sel_.title;
  else if (has_text(case_row, "title"))
    out.title = text_of(case_row, "title");
  else
    out.title = kDefaultTitle;
  // The case keeps its id, the one the other new ids are derived from.
  json cc = keep_columns(case_row, "clinical_cases", false);
  cc["title"] = out.title;
  // Replaces the old list, so photos that stayed behind disappear from it and the order is that of
  // the photo rows.
  cc["photo_ids"] = json_list_text(new_photo_ids);
  out.rows.push_back(row_of("clinical_cases", std::move(cc)));
}

// Gathering first (photos, then their events, then the rows they refer to), then the rows in the
// order they are applied: shared rows, patients, sessions, photos, events, the case.
Result<EnvoiContent> Builder::run() {
  // Each gathering step may fail and end the build; nothing is written to the output before all
  // have passed. Events need the photos, and references need the sessions found along with the
  // photos.
  ZV_TRY(json case_row_json, case_row());
  ZV_TRY_VOID(collect_photos(case_row_json));
  ZV_TRY(std::vector<Avertissement> crop_warnings, collect_events());
  ZV_TRY_VOID(collect_references(case_row_json));

  EnvoiContent out;
  out.case_id = sel_.case_id;
  out.keep_identity = sel_.keep_identity;
  // Moves the gathered shared rows to the front, ahead of the rows that name them. This empties
  // the builder's list, as the warnings' move does below, so run() is good for one call.
  out.rows = std::move(referenced_rows_);
  add_patient_rows(out);
  add_session_rows(out);
  const std::vector<std::string> new_photo_ids = add_photo_rows(out);
  add_event_rows(out);
  add_case_row(out, case_row_json, new_photo_ids);

  out.warnings = std::move(warnings_);
  out.warnings.insert(out.warnings.end(), crop_warnings.begin(), crop_warnings.end());
  // Counts photo rows, not files, so it can exceed the number of files when originals are shared.
  out.photos = photos_.size();
  return out;
}

}  // namespace

// A column not listed here does not travel, so a new catalogue column has to be added to be sent.
// The table is built on the first call and lives as long as the program, so the returned pointer
// stays valid.
const EnvoiColumns* envoi_columns(std::string_view table) {
  static const std::map<std::string_view, EnvoiColumns> kColumns = {
      {"clinical_cases",
       {{"id", "title", "specialty_id", "photo_ids", "created_at", "updated_at"}, {}}},
      {"patients",
       {{"id", "nom", "prenom", "created_at", "updated_at"},
        {"date_naissance", "email", "telephone", "notes"}}},
      {"sessions",
       {{"id", "patient_id", "captured_at", "status", "treatment_type", "treatment_phase",
         "specialty_id", "class_ids", "created_at", "updated_at"},
        {"title", "notes"}}},
      {"photos",
       {{"id",
         "session_id",
         "original_filename",
         "mime_type",
         "byte_size",
         "width",
         "height",
         "orientation",
         "captured_at_exif",
         "exif_json",
         "pick_status",
         "rating",
         "color_label",
         "is_duplicate",
         "duplicate_of",
         "parent_id",
         "label_id",
         "is_reference",
         "original_width",
         "original_height",
         "cumulative_crop_x",
         "cumulative_crop_y",
         "cumulative_crop_width",
         "cumulative_crop_height",
         "cumulative_crop_rotation",
         "baked_transforms",
         "baked_fine_rotation",
         "geometry_model",
         "raw_content_hash",
         "created_at",
         "updated_at"},
        {"notes"}}},
      {"photo_edit_events",
       {{"id", "photo_id", "created_at", "device_id", "kind", "edit_type", "parameter_path",
         "parameter_value", "target_event_id", "updated_at"},
        {}}},
  };
  auto it = kColumns.find(table);
  return it == kColumns.end() ? nullptr : &it->second;
}

Result<EnvoiContent> build_envoi_rows(EnvoiRowSource& source, const EnvoiSelection& selection) {
  return Builder(source, selection).run();
}

}  // namespace zv::sync_proto
