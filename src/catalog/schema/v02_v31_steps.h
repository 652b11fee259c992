// Steps of the range 2 to 31 that live in files of their own because of their size.
#pragma once

#include "steps.h"

namespace zv::catalog::migrations {

Status step_v12(sql::Db& db, const StepContext& ctx);  // first proxy presets
Status step_v13(sql::Db& db, const StepContext& ctx);  // the editor's preset table
Status step_v24(sql::Db& db, const StepContext& ctx);  // export module tables and seeds
Status step_v31(sql::Db& db, const StepContext& ctx);  // catalogue-relative paths

}  // namespace zv::catalog::migrations
