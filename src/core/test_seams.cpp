#include "zelvio/core/test_seams.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace zv::test_seams {

void slow_file_step() {
  static const long ms = [] {
    const char* v = std::getenv("ZELVIO_TEST_SLOW_FILE_STEP_MS");
    return v ? std::strtol(v, nullptr, 10) : 0L;
  }();
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace zv::test_seams
