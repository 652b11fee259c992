// Shared by the files that apply pulled rows: one row (pull_row.cpp), the repairs after a batch
// (pull_repairs.cpp) and the batch itself (pull_apply.cpp).
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "zelvio/core/sqlite.h"
#include "zelvio/receiver/sync.h"

namespace zv::receiver {

// ---- one pulled row, for the repairs ----

// An id in the shape of a UUID drawn from `kind` and `id`: every workstation draws the same.
std::string id_drawn_from(std::string_view kind, const std::string& id);

// Rows of `table` without a folder of their own (catalog::kContainedTables): their files, named
// by their columns (catalog::kPhotoFiles), lie in their parent's folder and follow them there.
bool files_named_by_columns(std::string_view table);
// Whether the row's deletion is recorded here.
bool has_tombstone(sql::Db& conn, std::string_view table, const std::string& id);
// Whether a row inside this one (at any depth) is named by no deletion known here: it may be
// leaving (moved elsewhere, its new version later in the pull) or be new here.
bool holds_live_rows(sql::Db& conn, std::string_view table, const std::string& id);
// A session or photo that first came here in a pull: another workstation made it, and its
// deletion is that workstation's to send, never this one's (sent from here, it could beat a move
// of the row not yet seen here).
Status ensure_received_rows_table(sql::Db& conn);
bool was_received(sql::Db& conn, std::string_view table, const std::string& id);
// A row this workstation moves (sends inside another parent) is its own business from then on: a
// deletion pulled later takes it here, and its deletion goes out from here.
Status forget_received(sql::Db& conn, std::string_view table, const std::string& id);
// What tells a deletion of a row moved here that a removal of its old parent made elsewhere sent
// (whoever held the row there, not knowing of the move) from a deletion of the row itself: the
// parents this workstation moved rows out of (noted when the move is sent, `sent` against the
// `agreed` base), and the patients and sessions whose deletion was pulled from elsewhere.
Status ensure_move_tables(sql::Db& conn);
Status note_moved_out(sql::Db& conn, std::string_view table, const std::string& id,
                      const json& sent, const json& agreed);
void note_removed_elsewhere(sql::Db& conn, std::string_view table, const std::string& id,
                            const std::string& deleted_at);
// Whether the row was moved here out of another parent and lies under live ones: its pulled
// deletion waits for the end of the pull, which tells whether it lives on as a copy.
bool moved_out_here(sql::Db& conn, std::string_view table, const std::string& id);
// Deletes a row whose deletion is recorded, its files listed for removal after the commit.
RowOutcome delete_recorded(sql::Db& conn, const std::string& table, const std::string& id,
                           PullApplyContext& ctx);
// The columns of `table` in this catalogue, read once a pull.
const std::set<std::string>& table_columns(sql::Db& conn, const std::string& table,
                                           PullApplyContext& ctx);

// ---- the repairs after a batch, in the order a pull runs them; each logs its own failure ----

// Labels of one text and specialities of one folded name become one, the rows naming the
// others repointed.
void merge_duplicates(sql::Db& conn);
// Trash gestures made whole where they were mixed with a restore, and rows trashed with a root
// they were moved out of brought back.
void mend_trash_gestures(sql::Db& conn);
// Deletions of rows moved here, held until the last page: a row moved out of a parent removed
// elsewhere lives on as a copy of itself, and is deleted under its own id.
void finish_deletions_of_moved_rows(sql::Db& conn, PullApplyContext& ctx);
// Deletions that waited for the rows inside them, done once those rows left; on the last page
// what still lives inside a deleted session moves into a copy of it.
void finish_waiting_deletions(sql::Db& conn, PullApplyContext& ctx);
// Live rows under a trashed parent join its gesture, trashed rows under a live root come back
// with it, and those then under a parent still in the trash go back with it.
void keep_trash_with_parents(sql::Db& conn);

}  // namespace zv::receiver
