// The GPU context is never destroyed, so the software driver's threads still run while the
// process exits, and the sanitizer's leak check at exit can meet one of them half gone and crash
// its tracer. Checked once every test has run, while those threads wait idle, it cannot.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

namespace {

class LeakCheckAfterTheTests : public ::testing::Environment {
 public:
  void TearDown() override { __lsan_do_leak_check(); }
};

[[maybe_unused]] const ::testing::Environment* const kLeakCheck =
    ::testing::AddGlobalTestEnvironment(new LeakCheckAfterTheTests);

}  // namespace
#endif
