// The steps of the tables that have some (TableSteps), for their rules; each is defined beside
// the part of the pull or the push that does it.
#pragma once

#include <string>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::receiver {

// Named by reference only: the rules that hold these steps include this header.
struct PulledRow;
struct PullApplyContext;
struct RowBase;
struct RowOutcome;
struct TableRule;

// ---- photos ----

// A photo that arrives after its events: its history is built at the end of the pull, not at
// its next event.
void build_history_if_edited(sql::Db& conn, const std::string& photo_id, PullApplyContext& ctx);
// A photo moved elsewhere has its files placed in its new session's folders; the old names go
// after the commit. Files that cannot be placed stay where they are, named by the row, until a
// later sync places them.
void take_files_along(sql::Db& conn, const std::string& photo_id, PullApplyContext& ctx);
// The sent-to-practice-software marks of the pulled version and the kept one: the later delivery
// of each key wins.
void merge_pvs_sent_marks(sql::Db& conn, const std::string& photo_id, const json& pulled);
// A RAW hash known here and not in the pulled version.
bool hash_unknown_to_pulled(const json& row, const json& pulled);
// The original's hash, computed here from the file, for a server whose version has none.
bool sends_own_hash(const TableRule& rule, const json& row, const RowBase& base);
// The photo's original, by its content hash.
std::string original_hash(const json& row);
// A photo kept as `copy`: its tags, places in baskets, cases and comparisons, and files waiting
// to be placed go to the copy; its edit events are copied for it under ids drawn from theirs, as
// this workstation's, so that they reach the others.
void give_photo_to_copy(sql::Db& conn, const std::string& id, const std::string& copy,
                        PullApplyContext& ctx);

// ---- photo edit events ----

// Added once, never merged: a journal entry is the same wherever it is.
RowOutcome apply_edit_event(sql::Db& conn, const PulledRow& row, const Result<json>& payload,
                            PullApplyContext& ctx);

}  // namespace zv::receiver
