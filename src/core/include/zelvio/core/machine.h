// What the machine lets this process use now: its processors and the memory the system has free.
// Both are read afresh on each call; any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zv {

// The processors this process may run on (its affinity), at least one.
unsigned processors_available();

// MemAvailable of a /proc/meminfo text, in bytes; none when it is missing or unreadable.
std::optional<std::uint64_t> parse_memory_available(std::string_view meminfo);

// What the system could give without swapping (MemAvailable), in bytes; none when unknown.
std::optional<std::uint64_t> memory_available();

}  // namespace zv
