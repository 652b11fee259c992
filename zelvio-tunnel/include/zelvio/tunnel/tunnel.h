// The relay tunnel client.
#pragma once

namespace zv::tunnel {}  // namespace zv::tunnel
