// The sync's reading of the practice server's refusal of a pushed batch.
#pragma once

#include <string>

#include "zelvio/receiver/client.h"

namespace zv::receiver {

// The table a push refusal names (422, "table non réplicable : <table>"), or empty.
std::string refused_push_table(const ServerAnswerError& e);

}  // namespace zv::receiver
