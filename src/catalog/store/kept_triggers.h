// The triggers that keep a table beside the rows they watch: declared with the rule for the
// rows of such tables (kept_rows.h), which the sync's own tables follow too.
#pragma once

#include "zelvio/catalog/store/kept_rows.h"
