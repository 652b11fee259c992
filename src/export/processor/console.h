// The processor's console lines: standard output, or the sink a caller has set on its thread.
#pragma once

#include <string>

namespace zv::export_processor {

void say(const std::string& line);

}  // namespace zv::export_processor
