// The upkeep of the gallery's kept tables as data, for a batch that defers it (bulk_write.cpp).
#pragma once

#include <string>
#include <vector>

#include "zelvio/catalog/store/kept_rows.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// "a, b" as {"a", "b"}.
std::vector<std::string> split_columns(const std::string& columns);
// OLD.c IS NOT NEW.c for each of the columns: an update changed one of them.
std::string any_changed(const std::vector<std::string>& columns);

struct KeptUpkeep {
  std::vector<std::string> tables;
  std::string triggers;  // makes its triggers again
  std::vector<std::string> trigger_names;
  // Each table its triggers watch, with the watched columns ("id, session_id, ...").
  std::vector<std::pair<std::string, std::string>> watched;
  // Adds to its tables the share of the photos p that pass `only` (a condition on p followed by
  // " AND "), times sign ("" or "-"). A photo's share is a sum, so taking out what it gave and
  // adding what it gives is the same as every trigger of its changes in turn.
  std::string (*share)(const std::string& only, const char* sign);
};

// The upkeep of every kept table of counts and orders, always in the same order.
std::vector<KeptUpkeep> kept_upkeeps();

// A trigram index of the text search. It is only ever added to (see kept_tables.cpp), so a
// batch may instead add each row it made or renamed once, as that row then stands.
struct TextUpkeep {
  std::string index;  // its table
  std::string rows;   // the table it indexes
  std::string watched;
  std::vector<std::string> trigger_names;
  std::string triggers;
  std::string columns;   // of the index
  std::string selected;  // from the rows, one for each of its columns
  std::string indexed;   // which rows it holds; empty for all
  bool merged_after_deletion;
};

std::vector<TextUpkeep> text_upkeeps();

// The statement that adds to the index its rows that pass `only` (a condition on the rows, or
// empty for all of them).
std::string text_fill(const TextUpkeep& t, const std::string& only);

// The tables kept by triggers that a batch leaves to them: a row's change costs each one seek
// of its own row, no more than the batch's catch-up would.
std::vector<std::string> kept_row_by_row();

// Refused when one of `upkeeps` watches a table outside `known`, the tables whose rows a batch
// can trace to the photos they count in: its triggers would be dropped and never caught up.
Status check_watched_tables(const std::vector<KeptUpkeep>& upkeeps,
                            const std::vector<std::string>& known);

// What the text indexes and the gallery's per-row tables name (kept_tables.cpp), and the
// sessions' photo counts (session_photo_stats.cpp).
std::vector<NamedRows> kept_tables_named_rows();
std::vector<NamedRows> session_photo_stats_named_rows();

}  // namespace zv::catalog
