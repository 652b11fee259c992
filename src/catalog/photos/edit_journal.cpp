/*
 * Writes edit events to photo_edit_events and reads them back in a fixed order. A new event gets
 * its time from a process-wide clock that never repeats or goes back for the catalogue in use, and
 * its device from an identifier settled once per process. Times are stored as fixed-width text, so
 * comparing the text compares the times; the clock, the insert and the listing all depend on that.
 * An event inserted with a time of its own is reported back to the clock, so later ones still come
 * after it.
 */
#include "zelvio/catalog/photos/edit_journal.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/uuid.h"
#include "zelvio/host/paths.h"
#include "zelvio/identity/identity.h"

namespace zv::catalog {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr const char* kTarget = "zelvio_lib::catalog::commands";
constexpr const char* kDeviceIdFile = "journal_device_id";

// A stored identifier is one line of printable ASCII; anything else counts as damaged.
std::optional<std::string> valid_id(std::string text) {
  // The file is written with a final newline, and the loop below refuses control characters, so
  // without this trimming each stored identifier would count as damaged.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
    text.pop_back();
  if (text.empty() || text.size() > 128) return std::nullopt;
  // Bytes above 127 are refused either way: as negative values where char is signed, as values
  // above '~' where it is not.
  for (char ch : text)
    if (ch <= ' ' || ch > '~') return std::nullopt;
  return text;
}

// An error means the file could not be examined or read; an empty optional means it is absent or
// damaged, and the caller may then create one.
Result<std::optional<std::string>> read_id_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    // exists() also answers false when it fails, so the error code is what tells "absent" from
    // "unknown".
    if (ec) return fail(error_code_text(ec));
    return std::optional<std::string>{};
  }
  ZV_TRY(std::string text, read_regular_file(file, 1 << 20));
  return valid_id(std::move(text));
}

// The last created_at this device journalled in the catalogue the clock was last used with.
struct JournalClock {
  // Guards the three fields below.
  std::mutex m;
  // Separate from db_file, which may be empty for a database that has no file and so cannot show
  // whether the clock was ever loaded.
  bool loaded = false;
  std::string db_file;
  std::optional<SysTime> last;
};

JournalClock& journal_clock() {
  static JournalClock c;
  return c;
}

// MAX on the text gives the latest time thanks to the fixed width. A failed query, no rows and an
// unreadable text all give none, and the clock then starts from the wall time.
std::optional<SysTime> last_journalled(sql::Db& conn) {
  auto r = conn.query_value<std::optional<std::string>>(
      "SELECT MAX(created_at) FROM photo_edit_events WHERE device_id = ?",
      {edit_journal_device_id()});
  if (!r || !*r) return std::nullopt;
  return parse_utc_ms(**r);
}

std::string db_file_of(sql::Db& conn) {
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  return name ? name : "";
}

// Gives strictly increasing times for the catalogue in use, even when the system clock stands
// still or is set back.
SysTime next_journal_time(sql::Db& conn) {
  // Cut to the stored precision first; otherwise two times within one millisecond would compare as
  // different and still be written as the same text.
  SysTime now = time_point_cast<milliseconds>(wall_now());
  const std::string db_file = db_file_of(conn);
  JournalClock& c = journal_clock();
  std::lock_guard g(c.m);
  // Another catalogue file has its own last event, so the clock is loaded again from its table.
  if (!c.loaded || c.db_file != db_file) {
    c.last = last_journalled(conn);
    c.db_file = db_file;
    c.loaded = true;
  }
  // With the last event at .500, a wall time of .500 or .200 gives .501, and another call in that
  // same millisecond gives .502.
  if (c.last && now <= *c.last) now = *c.last + milliseconds(1);
  c.last = now;
  return now;
}

// An event stored with a time of its own that is later than the clock's last one moves it on.
void note_journalled(sql::Db& conn, const std::string& created_at) {
  auto t = parse_utc_ms(created_at);
  if (!t) return;
  JournalClock& c = journal_clock();
  std::lock_guard g(c.m);
  // A clock not loaded, or loaded for another file, is left alone: the next use reads the maximum
  // from the table, this event included.
  if (c.loaded && c.db_file == db_file_of(conn) && (!c.last || *t > *c.last)) c.last = *t;
}

}  // namespace

// Expects the columns in the order that photo_edit_events selects them.
Result<PhotoEditEvent> PhotoEditEvent::from_row(const sql::Row& row) {
  PhotoEditEvent e;
  ZV_TRY(e.id, row.get<std::string>(0));
  ZV_TRY(e.photo_id, row.get<std::string>(1));
  ZV_TRY(e.created_at, row.get<std::string>(2));
  ZV_TRY(e.device_id, row.get<std::string>(3));
  ZV_TRY(e.kind, row.get<std::string>(4));
  ZV_TRY(e.edit_type, row.get<std::optional<std::string>>(5));
  ZV_TRY(e.parameter_path, row.get<std::optional<std::string>>(6));
  ZV_TRY(e.parameter_value, row.get<std::optional<std::string>>(7));
  ZV_TRY(e.target_event_id, row.get<std::optional<std::string>>(8));
  ZV_TRY(e.updated_at, row.get<std::string>(9));
  return e;
}

// Zero padding gives 23 characters for a four-digit year; 45,000,000 ns is written as 045.
std::string format_utc_ms(SysTime t) {
  const UtcFields f = utc_fields(time_point_cast<milliseconds>(t));
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", f.year, f.month, f.day, f.hour,
                     f.minute, f.second, f.nanos / 1'000'000);
}

// Takes only the form written above. %n is not counted among the 7 conversions; it must reach 23,
// so that neither a short field nor trailing text passes.
std::optional<SysTime> parse_utc_ms(const std::string& text) {
  int y, mo, d, h, mi, s, ms, n = 0;
  if (text.size() != 23 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d%n", &y, &mo, &d, &h, &mi, &s, &ms,
                  &n) != 7 ||
      n != 23)
    return std::nullopt;
  const year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  // ok() refuses dates such as 30 February. Second 60 is accepted and carries over: 23:59:60
  // becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

std::string utc_now_ms_text() { return format_utc_ms(wall_now()); }

Result<std::string> load_or_create_installation_id(const fs::path& file) {
  ZV_TRY(auto existing, read_id_file(file));
  if (existing) return *existing;

  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(error_code_text(ec));
  const std::string id = uuid_v4();
  // In the same directory as the target, since link and rename do not work across file systems;
  // the random suffix keeps concurrent runs off each other's file.
  const fs::path tmp = file.string() + ".tmp-" + uuid_v4();
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << id << '\n';
    // Flushed before the test, so that a write error still held in the buffer shows in the
    // stream's state.
    out.flush();
    if (!out) {
      fs::remove(tmp, ec);
      return fail(last_os_error_text());
    }
  }
  // link() never replaces: of two first runs racing, the one that links first wins.
  if (::link(tmp.c_str(), file.c_str()) == 0) {
    // The identifier file is now a second name for the same content, so removing the temporary
    // name loses nothing.
    fs::remove(tmp, ec);
    return id;
  }
  // Saved at once, because the remove below may overwrite errno.
  const int err = errno;
  if (err != EEXIST) {
    fs::remove(tmp, ec);
    return fail(os_error_text(err));
  }
  // The file there is either the work of a run that linked first or the damaged one found above. A
  // valid identifier in it wins, so that racing runs end up with the same one.
  auto other = read_id_file(file);
  if (other && *other) {
    fs::remove(tmp, ec);
    return **other;
  }
  // The file there is damaged: ours replaces it.
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail(error_code_text(ec));
  }
  return id;
}

// Settled on the first call and kept until the process ends, in this order: the hardware
// identifier, the one stored on disk, a random one.
const std::string& edit_journal_device_id() {
  static const std::string id = [] {
    // The machine's identifier names this workstation in pairings, tunnels and the journal.
    auto hardware = identity::get_hardware_id_body();
    if (hardware) return std::move(hardware).value();
    ZV_WARN(kTarget,
            "[EditJournal] Identifiant matériel illisible ({}), identifiant d'installation utilisé",
            hardware.error());
    auto dir = host::app_local_data_dir();
    if (dir) {
      auto stored = load_or_create_installation_id(*dir / kDeviceIdFile);
      if (stored) return std::move(stored).value();
      ZV_WARN(kTarget,
              "[EditJournal] Identifiant d'installation illisible ({}), identifiant de "
              "processus utilisé",
              stored.error());
    } else {
      ZV_WARN(kTarget,
              "[EditJournal] Dossier de données introuvable ({}), identifiant de "
              "processus utilisé",
              dir.error());
    }
    // Differs at each start, so the events of two such runs appear under two devices.
    return uuid_v4();
  }();
  return id;
}

Result<std::string> insert_edit_event(sql::Db& conn, const std::string& photo_id,
                                      const std::string& created_at, const std::string& kind,
                                      const std::optional<std::string>& edit_type,
                                      const std::optional<std::string>& parameter_path,
                                      const std::optional<std::string>& parameter_value,
                                      const std::optional<std::string>& target_event_id) {
  const std::string id = uuid_v4();
  const std::string& device = edit_journal_device_id();
  // Both texts have the same fixed width, so the comparison below orders them by time; the size
  // test leaves out a created_at of another form.
  std::string updated_at = utc_now_ms_text();
  // A created_at moved ahead of the clock keeps updated_at from preceding it.
  if (updated_at < created_at && created_at.size() == updated_at.size()) updated_at = created_at;
  auto r = conn.execute(
      "INSERT INTO photo_edit_events (id, photo_id, created_at, device_id, kind, edit_type, "
      "parameter_path, parameter_value, target_event_id, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      {id, photo_id, created_at, device, kind, edit_type, parameter_path, parameter_value,
       target_event_id, updated_at});
  if (!r) return fail("journal d'édition : " + r.error());
  // Only after a successful insert, so a refused event does not move the clock.
  note_journalled(conn, created_at);
  return id;
}

Result<std::string> journal_edit_event(sql::Db& conn, const std::string& photo_id,
                                       const std::string& kind,
                                       const std::optional<std::string>& edit_type,
                                       const std::optional<std::string>& parameter_path,
                                       const std::optional<std::string>& parameter_value,
                                       const std::optional<std::string>& target_event_id) {
  // The clock moves before the insert; if that fails, the time is simply not used again.
  const std::string created_at = format_utc_ms(next_journal_time(conn));
  return insert_edit_event(conn, photo_id, created_at, kind, edit_type, parameter_path,
                           parameter_value, target_event_id);
}

// device_id and then id settle equal times, so the same rows are listed in the same order each
// time.
Result<std::vector<PhotoEditEvent>> photo_edit_events(sql::Db& conn, const std::string& photo_id) {
  return conn.query_all(
      "SELECT id, photo_id, created_at, device_id, kind, edit_type, parameter_path, "
      "parameter_value, target_event_id, updated_at FROM photo_edit_events WHERE photo_id = ? "
      "ORDER BY created_at, device_id, id",
      {photo_id}, [](const sql::Row& r) { return PhotoEditEvent::from_row(r); });
}

}  // namespace zv::catalog
