/*
 * Turns a hexadecimal media identifier back into a photo id and opens that photo in the
 * application. open_image_in_app decodes the argument, builds the link, finds the executable and
 * starts it, in that order; the first step that fails is logged and gives exit code 1.
 */
#include "mmoid.h"

#include "launch.h"
#include "log.h"
#include "text.h"

namespace zv::vdds {

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> decode_mmoid(std::string_view text) {
  const std::string t = trim(text);
  // The prefix alone is no identifier. "ZELVIO4142" leaves "4142", whose pairs give 0x41 and 0x42,
  // so the id is "AB".
  if (t.size() <= 6 || t.compare(0, 6, "ZELVIO") != 0) return std::nullopt;
  const std::string_view hex = std::string_view(t).substr(6);
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

int open_image_in_app(const std::string& argument) {
  auto id = decode_mmoid(argument);
  if (!id) {
    write_vdds_log_line("error", "MMOVIEW : identifiant illisible " + argument);
    return 1;
  }
  // Encoding keeps characters such as & or # in the id from ending the parameter.
  const std::string link = "zelvio://photo?id=" + encode_link_value(*id);
  auto exe = locate_app_exe();
  if (!exe) {
    write_vdds_log_line("error", "MMOVIEW : " + exe.error());
    return 1;
  }
  auto pid = launch_app_with_link(*exe, link);
  if (!pid) {
    write_vdds_log_line("error", "MMOVIEW : " + pid.error());
    return 1;
  }
  write_vdds_log_line("info",
                      "MMOVIEW " + argument + " → " + link + " (pid " + std::to_string(*pid) + ")");
  return 0;
}

// Looser than decode_mmoid on the digits: "ZELVIO1" passes here, but its odd digit count gives
// none there.
bool is_mmoid_argument(std::string_view arg) {
  if (arg.size() < 7 || arg.substr(0, 6) != "ZELVIO") return false;
  for (char c : arg.substr(6)) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

}  // namespace zv::vdds
