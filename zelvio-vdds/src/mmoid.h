// Media identifiers ("ZELVIO" + the photo id's UTF-8 bytes in hexadecimal) and image viewing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::vdds {

// The photo identifier, or none when the text is not a readable media identifier.
std::optional<std::string> decode_mmoid(std::string_view text);

// "ZELVIO" followed by at least one ASCII hexadecimal digit and nothing else.
bool is_mmoid_argument(std::string_view arg);

// Starts the application on "zelvio://photo?id=…"; the exit code (0 started, 1 otherwise).
int open_image_in_app(const std::string& argument);

}  // namespace zv::vdds
