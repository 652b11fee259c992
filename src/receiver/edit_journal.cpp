// The edit journal as the sync sees it: local history rows turned into events before a push,
// and a photo's history rebuilt from its events after a pull.
#include "zelvio/catalog/photos/edit_journal.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "sync_internal.h"
#include "zelvio/catalog/photos/photo_writes.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/receiver/sync.h"

namespace zv::receiver {

namespace {

// A history row that has no event yet. The rowid is kept to write the new event's id back to
// exactly this row.
struct HistoryRow {
  std::int64_t rowid = 0;
  std::int64_t sequence = 0;
  std::string timestamp;
  std::optional<std::string> edit_type, parameter_path, parameter_value;
};

// Entries of one second keep their order through the sequence written as milliseconds.
std::string journal_created_at(const HistoryRow& h) {
  if (h.timestamp.find('.') != std::string::npos) return h.timestamp;
  // Sequence 7 at "10:00:05" becomes "10:00:05.007". A negative remainder is written as 000, and a
  // timestamp that already has a fraction is left alone.
  const std::int64_t ms = h.sequence % 1000;
  return fmt::format("{}.{:03}", h.timestamp, ms > 0 ? ms : 0);
}

// Writes one "edit" event for each row without event_id, in sequence order, and marks the row with
// the event's id. That mark keeps the next run from journaling the row again.
Status journal_photo(sql::Db& conn, const std::string& photo_id) {
  // Events and their marks together: a failure in between would journal the edit again later
  // under new ids, replayed twice on the other workstations.
  ZV_TRY(Savepoint sp, Savepoint::begin(conn, "journal_photo"));
  ZV_TRY(auto rows,
         conn.query_all("SELECT rowid, sequence, timestamp, edit_type, parameter_path, "
                        "parameter_value FROM photo_adjustments_history WHERE photo_id = ?1 AND "
                        "event_id IS NULL ORDER BY sequence",
                        {photo_id}, [](const sql::Row& r) -> Result<HistoryRow> {
                          HistoryRow h;
                          ZV_TRY(h.rowid, r.get<std::int64_t>(0));
                          ZV_TRY(h.sequence, r.get<std::int64_t>(1));
                          ZV_TRY(h.timestamp, r.get<std::string>(2));
                          ZV_TRY(h.edit_type, r.get<std::optional<std::string>>(3));
                          ZV_TRY(h.parameter_path, r.get<std::optional<std::string>>(4));
                          ZV_TRY(h.parameter_value, r.get<std::optional<std::string>>(5));
                          return h;
                        }));
  std::string last_created;
  for (const auto& h : rows) {
    last_created = journal_created_at(h);
    ZV_TRY(std::string id,
           catalog::insert_edit_event(conn, photo_id, last_created, "edit", h.edit_type,
                                      h.parameter_path, h.parameter_value, std::nullopt));
    ZV_TRY_VOID(conn.execute("UPDATE photo_adjustments_history SET event_id = ?1 WHERE rowid = ?2",
                             {id, h.rowid}));
  }
  // current_sequence is the last edit in effect; -1 means that all are undone or that there is
  // none.
  const std::int64_t cursor =
      conn.query_value<std::int64_t>(
              "SELECT COALESCE(current_sequence, -1) FROM photos WHERE id = ?1", {photo_id})
          .value_or(-1);
  // Rows beyond the current position were undone before they were journaled, so one undo event
  // must follow their edits. With a last sequence of 4 and a position of 2 it carries "2": replay
  // puts five entries on the stack and steps back to three. The added "z" sorts this event right
  // behind the last edit, as "05.004" comes before "05.004z" and that before "05.005".
  if (!rows.empty() && cursor < rows.back().sequence) {
    ZV_TRY(std::string id,
           catalog::insert_edit_event(conn, photo_id, last_created + "z", "undo", std::nullopt,
                                      std::nullopt, std::to_string(rows.back().sequence - cursor),
                                      std::nullopt));
    (void)id;
  }
  return sp.release();
}

// ---- replay ----

struct ReplayEntry {
  // Not unique within a stack: all entries that come from one snapshot carry that snapshot's id.
  std::string event_id;
  std::string timestamp;
  std::optional<std::string> edit_type, parameter_path;
  std::string parameter_value;
};

// One journal row as read for replay; kind decides how parameter_value is understood: an edit's
// value, a number of steps or a snapshot's JSON array.
struct Event {
  std::string id, created_at, kind;
  std::optional<std::string> edit_type, parameter_path, parameter_value;
};

// Reads how many steps an undo or redo covers. "3" and "+3" give 3 and "0" gives 0; a missing,
// empty, negative, non-numeric or too large value counts as one step.
std::uint64_t step_count(const std::optional<std::string>& v) {
  if (!v || v->empty()) return 1;
  std::string_view s = *v;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 1;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return 1;
  return n;
}

// A type not named here, including one this code doesn't know, falls under "adjustment".
const char* edit_category(std::string_view type) {
  if (type == "pan" || type == "zoom") return "view";
  if (type == "flip" || type == "rotation" || type == "orientation" || type == "orientation90")
    return "transform";
  if (type == "crop" || type == "reset" || type == "straighten") return "destructive";
  return "adjustment";
}

using Size = std::pair<std::uint32_t, std::uint32_t>;

// A side is rounded and held between 1 and the largest 32-bit value, so a very thin picture
// doesn't end up with a side of 0 and the final conversion stays in range.
std::uint32_t clamp_side(double v) {
  v = std::round(v);
  if (v < 1) return 1;
  if (v > double(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return std::uint32_t(v);
}

// Gives the picture size that crops on this workstation refer to. The proxy file's real dimensions
// come first; failing that, the size is worked out from the original's dimensions and the limit.
// Without usable data there is no size and crops stay as they are.
std::optional<Size> reference_size(sql::Db& conn, const std::string& photo_id, const fs::path& root,
                                   std::uint32_t limit) {
  struct R {
    std::optional<std::string> proxy;
    std::optional<std::int64_t> w, h;
    std::int64_t orientation = 1;
  };
  auto r = conn.query_optional(
      "SELECT proxy_path, original_width, original_height, COALESCE(orientation, 1) FROM photos "
      "WHERE id = ?1",
      {photo_id}, [](const sql::Row& row) -> Result<R> {
        R r;
        ZV_TRY(r.proxy, row.get<std::optional<std::string>>(0));
        ZV_TRY(r.w, row.get<std::optional<std::int64_t>>(1));
        ZV_TRY(r.h, row.get<std::optional<std::int64_t>>(2));
        ZV_TRY(r.orientation, row.get<std::int64_t>(3));
        return r;
      });
  if (!r || !*r) return std::nullopt;
  const R& p = **r;
  if (p.proxy && !p.proxy->empty())
    if (auto path = catalog::resolve_inside_root(root, *p.proxy))
      if (auto size = imaging::read_image_dimensions(*path)) return *size;
  if (!p.w || !p.h || *p.w < 1 || *p.h < 1 || limit == 0) return std::nullopt;
  double w = double(*p.w), h = double(*p.h);
  // Orientations 5 to 8 include a quarter turn, so the stored width and height change places to
  // match the picture as shown.
  if (p.orientation >= 5 && p.orientation <= 8) std::swap(w, h);
  if (w <= limit && h <= limit) return Size{clamp_side(w), clamp_side(h)};
  // The longer side becomes the limit and the other follows the ratio: 6000 x 4000 with a limit of
  // 2000 gives 2000 x 1333. A picture already within the limit is not enlarged.
  const double ratio = w / h;
  if (h < w) return Size{limit, clamp_side(limit / ratio)};
  return Size{clamp_side(limit * ratio), limit};
}

double hundredths(double v) { return std::round(v * 100.0) / 100.0; }

// Crop values are in pixels of a reference picture whose size is stored beside them, and that
// picture can be another size here. The text comes back unchanged whenever it can't be parsed or
// lacks a number that the calculation needs.
std::string rescale_crop(const std::string& value, Size ref) {
  auto parsed = parse_json(value);
  if (!parsed) return value;
  json obj = std::move(*parsed);
  bool wrapped = false;
  // The object may itself be packed in a JSON string; the flag records this so that the result is
  // written in the same form.
  if (obj.is_string()) {
    auto inner = parse_json(obj.get<std::string>());
    if (!inner) return value;
    obj = std::move(*inner);
    wrapped = true;
  }
  if (!obj.is_object()) return value;
  auto num = [&](const char* k) -> std::optional<double> {
    auto it = obj.find(k);
    if (it == obj.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  const auto rw = num("refWidth"), rh = num("refHeight");
  if (!rw || !rh || *rw <= 0 || *rh <= 0) return value;
  const double W = ref.first, H = ref.second;
  // A difference of less than one pixel on both sides comes from rounding; leaving the text alone
  // avoids a needless change of the values.
  if (std::abs(*rw - W) < 1 && std::abs(*rh - H) < 1) return value;
  const auto x = num("x"), y = num("y"), w = num("width"), h = num("height");
  if (!x || !y || !w || !h) return value;
  // Each axis has its own factor. From refWidth 1000 to a width of 2000, sx is 2, and x = 10.5
  // with width = 300 becomes 21 and 600. The reference is updated as well, so a second pass finds
  // nothing to do.
  const double sx = W / *rw, sy = H / *rh;
  obj["x"] = hundredths(*x * sx);
  obj["width"] = hundredths(*w * sx);
  obj["y"] = hundredths(*y * sy);
  obj["height"] = hundredths(*h * sy);
  obj["refWidth"] = W;
  obj["refHeight"] = H;
  const std::string text = dump_compact(obj);
  return wrapped ? dump_compact(json(text)) : text;
}

// Absent, null and non-string members all read as missing, so an odd snapshot element yields an
// entry with gaps instead of an error.
std::optional<std::string> string_member(const json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Returns the number of photos handled, not of events. The join leaves out history rows whose
// photo isn't in the photos table. Each photo is journaled under its own savepoint, and the first
// failure ends the run.
Result<std::uint64_t> journal_local_edits(sql::Db& conn) {
  ZV_TRY(auto photos,
         conn.query_all("SELECT DISTINCT h.photo_id FROM photo_adjustments_history h JOIN photos p "
                        "ON p.id = h.photo_id WHERE h.event_id IS NULL",
                        {}, [](const sql::Row& r) { return r.get<std::string>(0); }));
  std::uint64_t count = 0;
  for (const auto& id : photos) {
    ZV_TRY_VOID(journal_photo(conn, id));
    ++count;
  }
  return count;
}

// Replays a photo's events into a stack of edits and a cursor, then rewrites the history table if
// it differs. The result is true only when something was written.
Result<bool> rematerialize_history(sql::Db& conn, const std::string& photo_id, const fs::path& root,
                                   std::uint32_t proxy_max_size) {
  const auto ref = reference_size(conn, photo_id, root, proxy_max_size);
  // Ordering by time, then device, then id leaves no ties open, so workstations holding the same
  // events replay them in the same order.
  ZV_TRY(auto events,
         conn.query_all("SELECT id, created_at, kind, edit_type, parameter_path, parameter_value "
                        "FROM photo_edit_events WHERE photo_id = ?1 ORDER BY created_at, "
                        "device_id, id",
                        {photo_id}, [](const sql::Row& r) -> Result<Event> {
                          Event e;
                          ZV_TRY(e.id, r.get<std::string>(0));
                          ZV_TRY(e.created_at, r.get<std::string>(1));
                          ZV_TRY(e.kind, r.get<std::string>(2));
                          ZV_TRY(e.edit_type, r.get<std::optional<std::string>>(3));
                          ZV_TRY(e.parameter_path, r.get<std::optional<std::string>>(4));
                          ZV_TRY(e.parameter_value, r.get<std::optional<std::string>>(5));
                          return e;
                        }));
  // A photo without events keeps the history it has instead of having it emptied.
  if (events.empty()) return false;

  std::vector<ReplayEntry> stack;
  // The cursor counts the entries in effect: those below it are applied, those from it upwards are
  // undone and can still be redone.
  std::size_t cursor = 0;
  for (const auto& e : events) {
    if (e.kind == "edit") {
      // A new edit discards what was undone. With five entries and the cursor at 3, the stack is
      // cut to three and grows to four.
      stack.resize(cursor);
      stack.push_back(
          {e.id, e.created_at, e.edit_type, e.parameter_path, e.parameter_value.value_or("")});
      cursor = stack.size();
    } else if (e.kind == "undo") {
      const std::uint64_t n = step_count(e.parameter_value);
      // Steps beyond the start stop at 0; comparing first keeps the unsigned subtraction from
      // wrapping around.
      cursor = n >= cursor ? 0 : cursor - std::size_t(n);
    } else if (e.kind == "redo") {
      const std::uint64_t n = step_count(e.parameter_value);
      // The count is compared with the entries left to redo, so a huge number can't overflow the
      // sum. With five entries and the cursor at 3, nine steps lead to 5.
      cursor = n >= stack.size() - cursor ? stack.size() : cursor + std::size_t(n);
    } else if (e.kind == "clear") {
      stack.clear();
      cursor = 0;
    } else if (e.kind == "snapshot") {
      // A snapshot replaces everything before it. If its value is missing or isn't a JSON array,
      // the stack stays empty.
      stack.clear();
      auto arr = e.parameter_value ? parse_json(*e.parameter_value) : Result<json>(fail(""));
      if (arr && arr->is_array())
        for (const auto& el : *arr)
          stack.push_back({e.id, e.created_at, string_member(el, "editType"),
                           string_member(el, "parameterPath"),
                           string_member(el, "parameterValue").value_or("")});
      cursor = stack.size();
    }
  }

  ZV_TRY(auto stored,
         conn.query_all("SELECT event_id, sequence FROM photo_adjustments_history WHERE "
                        "photo_id = ?1 ORDER BY sequence",
                        {photo_id},
                        [](const sql::Row& r) { return r.get<std::optional<std::string>>(0); }));
  const std::int64_t stored_cursor =
      conn.query_value<std::int64_t>(
              "SELECT COALESCE(current_sequence, -1) FROM photos WHERE id = ?1", {photo_id})
          .value_or(-1);
  // Sequences start at 0, so a cursor of 3 corresponds to a stored position of 2 and a cursor of 0
  // to -1. Length, position and event ids must all agree; a row without an id counts as a
  // difference.
  bool same = stored.size() == stack.size() && stored_cursor == std::int64_t(cursor) - 1;
  for (std::size_t i = 0; same && i < stack.size(); ++i)
    same = stored[i] && *stored[i] == stack[i].event_id;
  if (same) return false;

  // The old history stays whole unless the new one is written completely.
  ZV_TRY(Savepoint sp, Savepoint::begin(conn, "rematerialize"));
  // This removes all rows of the photo, also those not journaled yet, so journal_local_edits has
  // to run before or such edits are lost.
  ZV_TRY_VOID(
      conn.execute("DELETE FROM photo_adjustments_history WHERE photo_id = ?1", {photo_id}));
  for (std::size_t i = 0; i < stack.size(); ++i) {
    const ReplayEntry& en = stack[i];
    std::string type = en.edit_type.value_or("adjustment");
    std::optional<std::string> path = en.parameter_path;
    // Annotations are stored as an ordinary adjustment with the path "annotations", whatever path
    // the event had.
    if (type == "annotations") {
      type = "adjustment";
      path = "annotations";
    }
    std::string value = en.parameter_value;
    // Only these two types are passed on for rescaling; the event itself keeps its original
    // numbers, and only the local history row gets the adapted ones.
    if (ref && (type == "crop" || type == "straighten")) value = rescale_crop(value, *ref);
    // Storing the event id with each row marks it as journaled, so journal_photo doesn't turn
    // replayed edits into new events.
    ZV_TRY_VOID(conn.execute(
        "INSERT INTO photo_adjustments_history (photo_id, timestamp, parameter_path, "
        "parameter_value, sequence, edit_type, edit_category, event_id) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8)",
        {photo_id, en.timestamp, path, value, std::int64_t(i), type, edit_category(type),
         en.event_id}));
  }
  // The position is set inside the savepoint as well, so that it can't point into a history that
  // was not written.
  ZV_TRY_VOID(catalog::set_current_sequence(conn, photo_id, std::int64_t(cursor) - 1));
  ZV_TRY_VOID(sp.release());
  return true;
}

}  // namespace zv::receiver
