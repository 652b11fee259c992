// Freed memory given back to the system once work has been quiet for a moment. The allocator
// keeps the pages of freed buffers for the next request, which after a burst of decodes and
// renders is most of what the program holds; giving them back after every piece of work would
// only make the next one fault them in again.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace zv {

// Runs `action` once on a thread of its own when `quiet` has passed since the last poke, however
// many pokes came before. Any thread may poke.
class WhenQuiet {
 public:
  WhenQuiet(std::chrono::milliseconds quiet, std::function<void()> action);
  ~WhenQuiet();
  WhenQuiet(const WhenQuiet&) = delete;
  WhenQuiet& operator=(const WhenQuiet&) = delete;
  void poke();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// After a piece of work that freed large buffers: their pages go back to the system two
// seconds after the last such call.
void give_back_memory_when_quiet();

}  // namespace zv
