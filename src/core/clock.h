// The test clock file shared by wall_now and SQLite's clock.
#pragma once

#include <chrono>
#include <optional>

namespace zv::detail {

// The time since the Unix epoch written in the file ZELVIO_TEST_CLOCK_FILE names; nothing when
// the variable is unset or the file holds no such number.
std::optional<std::chrono::nanoseconds> test_clock_since_epoch();

}  // namespace zv::detail
