// Steps 32 to 58 and what they share: the replication trigger forms and the column guards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "steps.h"

namespace zv::catalog::migrations {

Status step_v32(sql::Db& db, const StepContext& ctx);
Status step_v33(sql::Db& db, const StepContext& ctx);
Status step_v34(sql::Db& db, const StepContext& ctx);
Status step_v35(sql::Db& db, const StepContext& ctx);
Status step_v36(sql::Db& db, const StepContext& ctx);
Status step_v37(sql::Db& db, const StepContext& ctx);
Status step_v38(sql::Db& db, const StepContext& ctx);
Status step_v39(sql::Db& db, const StepContext& ctx);
Status step_v40(sql::Db& db, const StepContext& ctx);
Status step_v41(sql::Db& db, const StepContext& ctx);
Status step_v42(sql::Db& db, const StepContext& ctx);
Status step_v43(sql::Db& db, const StepContext& ctx);
Status step_v44(sql::Db& db, const StepContext& ctx);
Status step_v45(sql::Db& db, const StepContext& ctx);
Status step_v46(sql::Db& db, const StepContext& ctx);
Status step_v47(sql::Db& db, const StepContext& ctx);
Status step_v48(sql::Db& db, const StepContext& ctx);
Status step_v49(sql::Db& db, const StepContext& ctx);
Status step_v50(sql::Db& db, const StepContext& ctx);
Status step_v51(sql::Db& db, const StepContext& ctx);
Status step_v52(sql::Db& db, const StepContext& ctx);
Status step_v53(sql::Db& db, const StepContext& ctx);
Status step_v54(sql::Db& db, const StepContext& ctx);
Status step_v55(sql::Db& db, const StepContext& ctx);
Status step_v56(sql::Db& db, const StepContext& ctx);
Status step_v57(sql::Db& db, const StepContext& ctx);
Status step_v58(sql::Db& db, const StepContext& ctx);
Status step_v59(sql::Db& db, const StepContext& ctx);
Status step_v60(sql::Db& db, const StepContext& ctx);

enum class IfExists { Fail, Skip };

// trg_<table>_updated, stamping updated_at after any update, even one that wrote it.
std::string plain_touch_trigger(std::string_view table, IfExists mode);
// trg_<table>_updated, stamping updated_at only when the update left it as it was, so that a
// row applied from another workstation keeps the time it came with.
std::string guarded_touch_trigger(std::string_view table, IfExists mode);
// trg_<table>_tombstone, recording the deletion for replication. The tombstone carries the
// latest deletion: a row deleted, created again and deleted again must replicate its second
// deletion, so an existing tombstone takes the new time.
std::string tombstone_trigger(std::string_view table, IfExists mode, bool skip_builtin = false);

bool contains(const std::vector<std::string>& columns, std::string_view name);

// Runs `alter` when `column` is not among `columns` (read once by the caller before its first
// change to the table); true when it ran.
Result<bool> add_column_if_missing(sql::Db& db, const std::vector<std::string>& columns,
                                   std::string_view column, std::string_view alter);

}  // namespace zv::catalog::migrations
