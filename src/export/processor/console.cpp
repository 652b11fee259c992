/*
 * Sends a line to the sink of the current thread, or to standard output without one;
 * ConsoleCapture sets that sink while it lives and then restores the previous one.
 */
#include "console.h"

#include <cstdio>
#include <utility>

#include "zelvio/export/processor/processor.h"

namespace zv::export_processor {

namespace {
thread_local const std::function<void(std::string)>* t_sink = nullptr;
}  // namespace

// t_sink points into this object, so nested captures must end in reverse order, on the thread that
// made them.
ConsoleCapture::ConsoleCapture(std::function<void(std::string)> sink)
    : sink_(std::move(sink)), previous_(t_sink) {
  t_sink = &sink_;
}

ConsoleCapture::~ConsoleCapture() { t_sink = previous_; }

void say(const std::string& line) {
  if (t_sink && *t_sink) return (*t_sink)(line);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace zv::export_processor
