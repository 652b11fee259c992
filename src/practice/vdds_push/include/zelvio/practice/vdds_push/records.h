// What a push to practice software is made of: the request and result files exchanged with the
// bridge program, the media identifier (MMOID) of a photo, the per-photo delivery map kept in
// photos.pvs_sent, and the summaries the page receives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/practice/vdds_push/delivery_map.h"
#include "zelvio/practice/vdds_push/text.h"

namespace zv::vdds_push {

struct Item {
  std::string mmoid;
  bool deleted = false;
  std::string date;  // YYYYMMDD or ""
  std::string time;  // HH:MM or ""
  std::optional<std::string> comment;
  std::optional<std::string> thumbnail;
  std::optional<std::string> image;
  bool activate = false;
  ordered_json to_json() const;
};

// demande.json: compact, keys pvs, patid, items, timeoutMs.
struct Request {
  std::string pvs;
  std::string patid;
  std::vector<Item> items;
  std::uint64_t timeout_ms = 60000;
  ordered_json to_json() const;
};

// demande.resultat.json; "ok" is required.
struct Outcome {
  bool ok = false;
  bool timed_out = false;
  std::optional<std::string> errortext;
  std::optional<std::string> message;
  static Result<Outcome> from_json(const json& j);
  static Outcome failure(std::string message) {
    return {false, false, std::nullopt, std::move(message)};
  }
};

// "ZELVIO" and the upper-case hex of the id's bytes.
std::string mmoid_for_photo(std::string_view photo_id);
// The inverse: prefix exactly "ZELVIO", even length, hex digits of either case, valid UTF-8.
std::optional<std::string> parse_mmoid(std::string_view text);

std::string delivery_key(std::string_view section);

// "{count}|{latest created_at}" of the photo's edit journal; "" when the query fails.
std::string edit_signature(sql::Db& db, const std::string& photo_id);
// Puts the entry under its section's key. The caller holds the catalogue lock.
Status update_delivery_map(sql::Db& db, const std::string& photo_id, const SentEntry& entry);
// Waits (at most ten times 200 ms) until the current second is past the photos' latest
// updated_at, so that a delivery-map write moves it. Takes the catalogue lock itself.
void wait_past_updated_at(catalog::CatalogState& state, const std::vector<std::string>& ids);

// The French summary of one delivery.
std::string describe_push_outcome(const std::string& name, std::uint64_t count, const Outcome& o);

// Writes demande.json in `folder`, runs "push" (the request's time-out + 15 s) and reads
// demande.resultat.json; both files are removed afterwards. A failure on this side is an
// Outcome with the French message.
Outcome push_to_practice_software(const std::filesystem::path& folder, const Request& request);

struct PushTargetResult {
  std::string target;
  bool ok = false;
  bool timed_out = false;
  std::uint64_t count = 0;
  std::string message;
  ordered_json to_json() const;
};

struct PushSummary {
  bool manual = false;
  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  std::vector<PushTargetResult> results;
  ordered_json to_json() const;
};

// Records photos fetched by a practice program through the export route with mode "import";
// a push entry of that program is never replaced. Failures are not reported. Blocking.
void record_practice_imports(catalog::CatalogState& state, const std::vector<std::string>& ids,
                             const std::optional<std::string>& section);

// Now in UTC, RFC 3339, whole seconds, "Z".
std::string delivery_time_now();

}  // namespace zv::vdds_push
