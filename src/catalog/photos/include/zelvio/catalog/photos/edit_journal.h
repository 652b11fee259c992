// The replicated edit journal (table photo_edit_events): one event per change of a photo's edit
// history. The history itself stays in this catalogue; the journal travels to the other
// workstations, which replay a photo's events in the order created_at, device_id, id (each
// compared as text) to rebuild the same history.
//
// Every function that takes a connection expects the caller to hold CatalogState's lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/core/time.h"

namespace zv::catalog {

// One row of photo_edit_events. kind is one of "edit", "undo", "redo", "clear", "snapshot"
// (the table's CHECK refuses any other word).
struct PhotoEditEvent {
  std::string id;
  std::string photo_id;
  std::string created_at;
  std::string device_id;
  std::string kind;
  std::optional<std::string> edit_type;
  std::optional<std::string> parameter_path;
  std::optional<std::string> parameter_value;
  std::optional<std::string> target_event_id;
  std::string updated_at;

  // Columns in the order above.
  static Result<PhotoEditEvent> from_row(const sql::Row& row);
};

// "2024-03-05 14:07:09.042": UTC, exactly three digits of milliseconds, 23 characters.
std::string format_utc_ms(SysTime t);
std::optional<SysTime> parse_utc_ms(const std::string& text);
std::string utc_now_ms_text();

// This workstation's identifier, fixed at the first call of the process (thread-safe): the
// machine's hardware identifier (identity::get_hardware_id_body), the one pairing and relay
// tunnels send. When it cannot be read, the installation's own random identifier, stored once
// in the per-user data folder ("journal_device_id"); when that folder cannot be used either,
// an identifier for this process alone, with a warning. Events never share a fixed placeholder.
const std::string& edit_journal_device_id();

// The identifier stored in `file`, or a new random one (UUID v4 text) stored there first.
// Concurrent callers all get the one that was stored first. Fails with the system's text when
// the file cannot be read or written.
Result<std::string> load_or_create_installation_id(const std::filesystem::path& file);

// Inserts one event with the given created_at, this device's id and updated_at now (or
// created_at, when that is later); answers its new id, or "journal d'édition : " and the
// database's text. created_at is stored as given (the receiver sync journals older entries with
// their own times); a later one than journal_edit_event's last moves that clock on.
Result<std::string> insert_edit_event(sql::Db& conn, const std::string& photo_id,
                                      const std::string& created_at, const std::string& kind,
                                      const std::optional<std::string>& edit_type,
                                      const std::optional<std::string>& parameter_path,
                                      const std::optional<std::string>& parameter_value,
                                      const std::optional<std::string>& target_event_id);

// As insert_edit_event with created_at now, kept strictly increasing for this device within
// the catalogue: a time not after the last one this device journalled there becomes that one
// plus 1 ms, so the journal order of one workstation's events is the order they were written.
Result<std::string> journal_edit_event(sql::Db& conn, const std::string& photo_id,
                                       const std::string& kind,
                                       const std::optional<std::string>& edit_type,
                                       const std::optional<std::string>& parameter_path,
                                       const std::optional<std::string>& parameter_value,
                                       const std::optional<std::string>& target_event_id);

// A photo's events in journal order; the database's text on failure.
Result<std::vector<PhotoEditEvent>> photo_edit_events(sql::Db& conn, const std::string& photo_id);

}  // namespace zv::catalog
