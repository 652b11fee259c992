// The rule for every table kept beside the rows (indexes, counts, caches, journals, queues):
// its rows go with the patient, session or photo they were made from, whatever deletes it (a
// purge, an erasure, a pulled deletion, a cascade), so that nothing of a deleted row outlives
// it in a table of its own. Each table declares, where it is made, which of its columns names
// which rows; the triggers and the sweep of rows already orphaned are made from that here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// A trigger that keeps a table beside the rows it watches, as this program writes it: made anew
// whenever the file holds another form (an earlier or later version's).
struct KeptTrigger {
  std::string name;
  std::string rest;  // all that follows the name
};

// Whether `text`, the trigger's text in sqlite_master, is this program's form of it.
bool is_current(const KeptTrigger& t, const std::string& text);

// The statements that drop each trigger, if there, and make it again.
std::string remake_triggers(const std::vector<KeptTrigger>& triggers);

// How the file holds a list of triggers.
struct TriggerForms {
  std::size_t present = 0;  // of the list, in the file
  bool current = true;      // every one present is this program's form
  bool whole(const std::vector<KeptTrigger>& of) const { return present == of.size(); }
};

// Read in one look at sqlite_master.
Result<TriggerForms> trigger_forms(sql::Db& db, const std::vector<KeptTrigger>& triggers);

struct NamedRows {
  std::string table;   // the kept table
  std::string column;  // holding the id of a row of `named`
  std::string named;   // patients, sessions or photos (or another table the rows name)
  // A condition on the kept table's rows that tells those naming `named` (a table of several
  // kinds of rows: "table_name = 'photos'"), or empty.
  std::string only = {};
  // The kept table is a full-text table: its rows are reached through its content table,
  // whose column `column` is (c0, c1, …), by their rowid.
  bool text_index = false;
  // An index leads with the column already (with `only`'s column before it).
  bool indexed = false;
};

// Makes, for each rule whose table is in the file, the AFTER DELETE trigger on its named
// table that takes its rows, and an index to find them; where the trigger was missing or in
// another form, rows already naming a missing row go too. In one savepoint (inside the caller's
// transaction, if one is open); answers the
// database's error text. Callable at every opening: a file already in this form costs one
// read of sqlite_master.
Status ensure_rows_go_with_theirs(sql::Db& db, const std::vector<NamedRows>& rules);

// The name of the trigger of that rule ("trg_<table>_gone_with_<named>").
std::string gone_trigger_name(const NamedRows& rule);

// The rules of the tables the catalogue manager makes at opening (the text indexes, the
// gallery's counts and orders, the sessions' photo counts, the synchronisation queue).
std::vector<NamedRows> opened_tables_named_rows();

}  // namespace zv::catalog
