/*
 * Holds the records exchanged with the bridge program and the memory of which program has which
 * photo. A push writes the request as a file, runs the bridge on it and reads the outcome from a
 * second file beside it. Deliveries and imports are kept per photo in pvs_sent as a map keyed by
 * the program's section; the sender consults it to decide whether a photo still has to go out.
 */
#include "zelvio/practice/vdds_push/records.h"

#include <chrono>
#include <thread>

#include "zelvio/catalog/photos/photo_writes.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/files.h"
#include "zelvio/core/time.h"
#include "zelvio/core/utf8.h"
#include "zelvio/practice/vdds_push/runner.h"

namespace zv::vdds_push {

namespace {

// The value of one hexadecimal digit, or -1 for another character, which parse_mmoid takes as a
// refusal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr std::size_t kMaxOutcomeFile = 1024 * 1024;

}  // namespace

// Optional values and flags that are not set are left out, not written as null or false.
ordered_json Item::to_json() const {
  ordered_json o;
  o["mmoid"] = mmoid;
  if (deleted) o["deleted"] = true;
  o["date"] = date;
  o["time"] = time;
  if (comment) o["comment"] = *comment;
  if (thumbnail) o["thumbnail"] = *thumbnail;
  if (image) o["image"] = *image;
  if (activate) o["activate"] = true;
  return o;
}

ordered_json Request::to_json() const {
  ordered_json o;
  o["pvs"] = pvs;
  o["patid"] = patid;
  o["items"] = ordered_json::array();
  for (const auto& i : items) o["items"].push_back(i.to_json());
  o["timeoutMs"] = timeout_ms;
  return o;
}

Result<Outcome> Outcome::from_json(const json& j) {
  if (!j.is_object()) return fail(invalid_type(j, "struct Outcome"));
  Outcome o;
  FieldReader r(j, "struct Outcome");
  r.req("ok", o.ok)
      .opt("timedOut", o.timed_out)
      .opt("errortext", o.errortext)
      .opt("message", o.message);
  return r.finish(std::move(o));
}

// Writes each byte of the id as two hexadecimal digits after a fixed prefix: "a1" becomes
// "ZELVIO6131". The step is reversible, so no table of ids is needed.
std::string mmoid_for_photo(std::string_view photo_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "ZELVIO";
  for (unsigned char c : photo_id) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// Undoes mmoid_for_photo and also accepts lower-case digits. The prefix has six characters, so a
// whole number of digit pairs leaves the total length even; an odd length is refused, which also
// keeps text[i + 1] within bounds.
std::optional<std::string> parse_mmoid(std::string_view text) {
  if (text.substr(0, 6) != "ZELVIO" || text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 6; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
  }
  // Decoded bytes can form any sequence, so those that are not valid UTF-8 are refused before they
  // are used as an id.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::string delivery_key(std::string_view section) { return lower_trimmed(section); }

// A fingerprint of the photo's edits, made of their number and the time of the latest: three edits
// give "3|" and that time, none gives "0|". A failed query gives an empty text. Only equality
// matters to the sender.
std::string edit_signature(sql::Db& db, const std::string& photo_id) {
  auto r = db.query_value<std::string>(
      "SELECT COUNT(*) || '|' || COALESCE(MAX(created_at), '') FROM photo_edit_events WHERE "
      "photo_id = ?1",
      {photo_id});
  return r ? *r : std::string();
}

namespace {

Result<DeliveryMap> read_map_of(sql::Db& db, const std::string& photo_id) {
  ZV_TRY(auto text,
         db.query_row("SELECT pvs_sent FROM photos WHERE id = ?1", {photo_id},
                      [](const sql::Row& r) { return r.get<std::optional<std::string>>(0); }));
  return read_delivery_map(text);
}

Status write_map_of(sql::Db& db, const std::string& photo_id, const DeliveryMap& map) {
  return catalog::set_pvs_sent(db, photo_id, encode_pvs_sent(map));
}

}  // namespace

// Reads the map, replaces the entry of this one section and writes it back, so the other programs'
// entries survive. The caller must hold the catalogue lock over the whole call, or a change made
// between read and write would be lost.
Status update_delivery_map(sql::Db& db, const std::string& photo_id, const SentEntry& entry) {
  ZV_TRY(DeliveryMap old, read_map_of(db, photo_id));
  DeliveryMap m = old;
  m[delivery_key(entry.section)] = entry;
  // An unchanged map is not written, which spares the photo row a needless update.
  if (m == old) return {};
  return write_map_of(db, photo_id, m);
}

// Waits until the clock's text is strictly later than the newest updated_at of these photos, so
// that a write made afterwards falls at a later time. It gives up after ten looks with 200 ms
// between them, about two seconds, and the caller goes on regardless.
void wait_past_updated_at(catalog::CatalogState& state, const std::vector<std::string>& ids) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::string now = format_sqlite_datetime(wall_now());
    std::optional<std::string> latest;
    {
      // Released before the sleep below, so others can use the catalogue meanwhile. The caller
      // must not hold this lock itself.
      auto guard = catalog::lock_open_catalog(state);
      if (!guard) return;
      sql::Db& db = (**guard)->conn;
      for (const auto& id : ids) {
        auto v = db.query_value<std::string>("SELECT updated_at FROM photos WHERE id = ?1", {id});
        if (v && (!latest || *v > *latest)) latest = *v;
      }
    }
    if (!latest || *latest < now) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The order of the tests matters: success, then time-out, then the program's own error text, then
// a failure on this side, and last a plain refusal.
std::string describe_push_outcome(const std::string& name, std::uint64_t count, const Outcome& o) {
  const std::string n = count < 2 ? "1 photo" : std::to_string(count) + " photos";
  if (o.ok) return n + " envoyée" + (count >= 2 ? "s" : "") + " vers " + name;
  if (o.timed_out) return name + " n'a pas répondu à l'envoi (" + n + ")";
  if (o.errortext && !trimmed(*o.errortext).empty())
    return name + " a refusé l'envoi : " + trimmed(*o.errortext);
  if (o.message && !trimmed(*o.message).empty())
    return "Envoi vers " + name + " impossible : " + trimmed(*o.message);
  return name + " a refusé l'envoi (" + n + ")";
}

// The folder must exist and belong to this push alone, as both file names are fixed. Each failure
// comes back as an Outcome, so callers have a single result to look at.
Outcome push_to_practice_software(const std::filesystem::path& folder, const Request& request) {
  const auto req_path = folder / "demande.json";
  const auto res_path = folder / "demande.resultat.json";
  if (auto w = write_file_atomically(req_path, dump_compact(request.to_json()), 0600); !w)
    return Outcome::failure("demande d'envoi non écrite : " + w.error());
  Outcome out;
  // The bridge gets 15 seconds more than the time-out it is told, 75 seconds for a request of
  // 60000 ms, so it can notice the time-out itself and still write its result.
  auto ran = run_vdds_bridge_program(
      {"push", req_path.string()},
      std::chrono::milliseconds(request.timeout_ms) + std::chrono::seconds(15));
  if (!ran) {
    out = Outcome::failure(ran.error());
  } else {
    // A non-zero exit code does not stop here: the result file decides, as it can carry the reason
    // for the refusal.
    auto text = read_regular_file(res_path, kMaxOutcomeFile);
    Result<Outcome> parsed = text ? [&]() -> Result<Outcome> {
      ZV_TRY(json j, parse_json(*text));
      return Outcome::from_json(j);
    }()
        : Result<Outcome>(fail(text.error()));
    out = parsed ? *parsed : Outcome::failure("résultat de l'envoi illisible : " + parsed.error());
  }
  std::error_code ec;
  // Both files go whatever the outcome, so that the sender can remove the folder if nothing else
  // is left in it.
  std::filesystem::remove(req_path, ec);
  std::filesystem::remove(res_path, ec);
  return out;
}

ordered_json PushTargetResult::to_json() const {
  ordered_json o;
  o["target"] = target;
  o["ok"] = ok;
  o["timedOut"] = timed_out;
  o["count"] = count;
  o["message"] = message;
  return o;
}

ordered_json PushSummary::to_json() const {
  ordered_json o;
  o["manual"] = manual;
  o["sent"] = sent;
  o["failed"] = failed;
  o["skipped"] = skipped;
  o["results"] = ordered_json::array();
  for (const auto& r : results) o["results"].push_back(r.to_json());
  return o;
}

std::string delivery_time_now() {
  return format_rfc3339(std::chrono::time_point_cast<std::chrono::seconds>(wall_now()),
                        SecondsFormat::Secs, true);
}

// Notes that these photos came from a practice program, so that an automatic push does not send
// them back to it. Photos that cannot be read or matched to a program are passed over.
void record_practice_imports(catalog::CatalogState& state, const std::vector<std::string>& ids,
                             const std::optional<std::string>& section) {
  if (ids.empty()) return;
  // Fetched before the catalogue is locked, so the lock is not held while the list is obtained.
  const auto targets = list_practice_targets(false);
  auto guard = catalog::lock_open_catalog(state);
  if (!guard) return;
  sql::Db& db = (**guard)->conn;
  const std::string at = delivery_time_now();
  for (const auto& id : ids) {
    auto link = db.query_row(
        "SELECT COALESCE(pa.external_system, ''), COALESCE(pa.external_id, '') FROM photos p "
        "JOIN sessions s ON s.id = p.session_id JOIN patients pa ON pa.id = s.patient_id "
        "WHERE p.id = ?1",
        {id}, [](const sql::Row& r) -> Result<std::pair<std::string, std::string>> {
          ZV_TRY(auto a, r.get<std::string>(0));
          ZV_TRY(auto b, r.get<std::string>(1));
          return std::pair{a, b};
        });
    if (!link) continue;
    std::string sec;
    if (section && !trimmed(*section).empty()) {
      sec = trimmed(*section);
    } else {
      // Without a given section, the first program whose token matches the patient's external
      // system is taken.
      const std::string system = lower_trimmed(link->first);
      for (const auto& t : targets)
        if (t.token == system) {
          sec = t.section;
          break;
        }
      if (sec.empty()) continue;
    }
    SentEntry e{sec, trimmed(link->second), at, "import", edit_signature(db, id)};
    auto old = read_map_of(db, id);
    if (!old) continue;
    auto it = old->find(delivery_key(sec));
    // An entry left by a push is kept. Turning its mode from "image" to "import" would end the
    // resending of edited photos, which the sender does for "image" only.
    if (it != old->end() && it->second.mode != "import") continue;
    DeliveryMap m = *old;
    m[delivery_key(sec)] = e;
    if (m != *old) (void)write_map_of(db, id, m);
  }
}

}  // namespace zv::vdds_push
