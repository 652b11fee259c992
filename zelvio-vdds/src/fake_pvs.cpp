/*
 * Receives an exchange file in place of a practice program and answers it as the mode demands.
 * run_fake_practice_software is the way in: two modes skip the checks, and otherwise
 * check_exchange turns the file into a Received or a reason for refusal. On success the Received
 * is written as JSON beside the exchange file before the answer goes into [PATID]. received_json
 * and parse_received are the two directions of that record and share their key names with the
 * schemas below.
 */
#include "fake_pvs.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "export.h"
#include "json_read.h"
#include "log.h"
#include "platform.h"
#include "text.h"

namespace zv::vdds {

namespace {

constexpr size_t kMaxMmoid = 200;

// The names must stay in step with what received_json writes and parse_received reads; a key
// renamed in one place alone breaks the round trip.
const JsonSchema kReceivedImage{"ReceivedImage",
                                {{"mmoid", JsonKind::String, true},
                                 {"deleted", JsonKind::Bool, true},
                                 {"thumbnail", JsonKind::Bool, true},
                                 {"image", JsonKind::Bool, true},
                                 {"activate", JsonKind::Bool, true}}};
const JsonSchema kReceived{"Received",
                           {{"pvs", JsonKind::String, true},
                            {"bvs", JsonKind::String, true},
                            {"patid", JsonKind::String, true},
                            {"prxnr", JsonKind::String, true},
                            {"images", JsonKind::RecordArray, true, false, &kReceivedImage}}};

std::string value(const IniFile& f, std::string_view section, std::string_view key) {
  return f.get(section, key).value_or("");
}

// Accepts up to 200 ASCII letters and digits: "A1b2" passes, "A-1" does not. An empty identifier
// would pass as well, so the caller refuses it beforehand.
bool plain_mmoid(const std::string& id) {
  if (id.size() > kMaxMmoid) return false;
  for (char c : id) {
    if (!is_ascii_alnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The checks in order; the first failing one is the reason. Files of the sections checked are
// taken (deleted) as they pass, as an importing practice program would.
Result<Received> check_exchange(const IniFile& f) {
  Received r;
  r.pvs = value(f, "PATID", "PVS");
  r.bvs = value(f, "PATID", "BVS");
  r.patid = value(f, "PATID", "PATID");
  r.prxnr = value(f, "PATID", "PRXNR");
  // FROMPVS is required here though it is not kept in the record. An empty value is refused like a
  // missing one.
  for (const char* key : {"PVS", "BVS", "FROMPVS", "PRXNR", "PATID"}) {
    if (value(f, "PATID", key).empty()) return fail(std::string("[PATID] ") + key + " manquant");
  }
  // Compares the optional itself, so a missing READY is refused along with any value other than
  // "0".
  if (f.get("PATID", "READY") != "0") return fail("[PATID] READY doit valoir 0 à l'appel");
  const std::string count_text = value(f, "MMOS", "COUNT");
  auto count = parse_u64(count_text);
  if (!count) return fail("[MMOS] COUNT illisible");
  uint64_t found = 0;
  while (f.has_section("MMO" + std::to_string(found + 1))) ++found;
  // The count above stops at the first gap: with [MMO1], [MMO2] and [MMO4], found is 2, and
  // COUNT=3 is refused.
  if (found != *count)
    return fail("[MMOS] COUNT=" + count_text + " mais " + std::to_string(found) +
                " section(s) [MMOn]");
  int activations = 0;
  for (uint64_t n = 1; n <= found; ++n) {
    const std::string s = "MMO" + std::to_string(n);
    const std::string id = value(f, s, "MMOID");
    if (id.empty()) return fail("[" + s + "] MMOID manquant");
    if (!plain_mmoid(id)) return fail("[" + s + "] MMOID non alphanumérique ou trop long");
    // TYPENR=0 announces a deletion, which needs no more than a valid identifier; the date, file
    // and activation checks are skipped.
    if (f.get(s, "TYPENR") == "0") {
      r.images.push_back({id, true, false, false, false});
      continue;
    }
    for (const char* key : {"PRXNR", "TYPE", "TYPENR", "DATE"}) {
      if (value(f, s, key).empty()) return fail("[" + s + "] " + key + " manquant");
    }
    const std::string date = value(f, s, "DATE");
    // Tests the shape alone, eight ASCII digits: "20240131" passes and "2024-01-31" does not.
    if (date.size() != 8 || date.find_first_not_of("0123456789") != std::string::npos)
      return fail("[" + s + "] DATE=" + date + " : CCYYMMDD attendu");
    const std::string thumb = value(f, s, "THUMBNAIL"), image = value(f, s, "IMAGEDATA");
    if (!thumb.empty() && !image.empty())
      return fail("[" + s + "] THUMBNAIL et IMAGEDATA ensemble");
    // Both files must exist before either is deleted below. An empty path means that none was
    // announced.
    for (const std::string* p : {&thumb, &image}) {
      if (!p->empty() && !is_file(*p)) return fail("[" + s + "] fichier annoncé introuvable");
    }
    const bool activate = f.get(s, "ACTIVATE") == "1";
    if (activate && image.empty()) return fail("[" + s + "] ACTIVATE sans IMAGEDATA");
    if (activate) ++activations;
    // Runs once this image has passed its own checks. A refusal at a later image, or for several
    // activations, comes after the files of the earlier images are gone.
    for (const std::string* p : {&thumb, &image}) {
      if (!p->empty()) ::unlink(p->c_str());
    }
    // The flags come from the announced paths, not from the disk, where the files no longer exist
    // by now.
    r.images.push_back({id, false, !thumb.empty(), !image.empty(), activate});
  }
  if (activations >= 2) return fail("ACTIVATE=1 sur plusieurs images");
  return r;
}

}  // namespace

fs::path fake_record_path(const fs::path& exchange) {
  fs::path p = exchange;
  // Replaces the last extension and adds the dot: "push.ini" gives "push.recu.json" in the same
  // folder.
  p.replace_extension("recu.json");
  return p;
}

std::string received_json(const Received& r) {
  nlohmann::ordered_json j;
  j["pvs"] = r.pvs;
  j["bvs"] = r.bvs;
  j["patid"] = r.patid;
  j["prxnr"] = r.prxnr;
  // Set before the loop so that an exchange without images is recorded as an empty array rather
  // than a missing key.
  j["images"] = nlohmann::ordered_json::array();
  for (const auto& i : r.images) {
    nlohmann::ordered_json e;
    e["mmoid"] = i.mmoid;
    e["deleted"] = i.deleted;
    e["thumbnail"] = i.thumbnail;
    e["image"] = i.image;
    e["activate"] = i.activate;
    j["images"].push_back(std::move(e));
  }
  // The replace handler turns invalid UTF-8 into U+FFFD where the default one would throw.
  // Accented letters are written as they are, not as escapes.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Received> parse_received(std::string_view bytes) {
  // The get calls below throw on a value of the wrong type, so they rely on the schema having been
  // applied first.
  auto j = read_json_record(bytes, kReceived);
  if (!j) return fail(j.error());
  Received r;
  r.pvs = (*j)["pvs"].get<std::string>();
  r.bvs = (*j)["bvs"].get<std::string>();
  r.patid = (*j)["patid"].get<std::string>();
  r.prxnr = (*j)["prxnr"].get<std::string>();
  for (const auto& e : (*j)["images"]) {
    r.images.push_back({e["mmoid"].get<std::string>(), e["deleted"].get<bool>(),
                        e["thumbnail"].get<bool>(), e["image"].get<bool>(),
                        e["activate"].get<bool>()});
  }
  return r;
}

void answer_fake_exchange(const fs::path& path, IniFile& file, int level,
                          const std::optional<std::string>& text) {
  set_answer_keys(file, "PATID", level, text);
  // Written straight into the exchange file, without the temporary file and rename that save uses.
  // A failure can only be logged.
  if (Status s = file.write_in_place(path); !s)
    write_vdds_log_line("error", "faux logiciel de gestion : réponse impossible dans " +
                                     display(path.string()) + " : " + s.error());
}

void run_fake_practice_software(const fs::path& path, IniFile& file, const std::string& mode) {
  write_vdds_log_line("info", "faux logiciel de gestion (ZELVIO_VDDS_FAKE_PVS=" + mode +
                                  ") : " + display(path.string()));
  // Refuses without looking at the exchange, so the announced files stay where they are and no
  // record is written.
  if (mode == "erreur")
    return answer_fake_exchange(path, file, 1, "Patient inconnu (faux logiciel de gestion)");
  // Leaves the file untouched, so READY keeps the value it came with and the caller sees no
  // answer.
  if (mode == "muet") return;
  auto received = check_exchange(file);
  if (!received)
    return answer_fake_exchange(path, file, 1, "Fichier non conforme : " + received.error());
  (void)write_file(fake_record_path(path), received_json(*received), 0644);
  // Comes after the record is written, so a caller that waits for READY=1 can read the record at
  // once.
  answer_fake_exchange(path, file, 0, std::nullopt);
}

}  // namespace zv::vdds
