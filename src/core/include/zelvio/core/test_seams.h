// Switches the end-to-end tests turn on through the environment; inert otherwise.
#pragma once

namespace zv::test_seams {

// Sleeps ZELVIO_TEST_SLOW_FILE_STEP_MS milliseconds (read once) after each file step of the
// operations that must survive a kill (moves, purges, the files of an import), after each piece
// of a package written or picked up, and before an export file takes its name, so that a test
// can kill or cancel in the middle of one. Nothing when the variable is unset.
void slow_file_step();

}  // namespace zv::test_seams
