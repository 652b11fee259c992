// The record of a photo's deliveries to practice programs, kept in photos.pvs_sent: a compact
// JSON object from delivery key (section trimmed, lower case) to SentEntry, keys in byte order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zelvio/core/result.h"

namespace zv::vdds_push {

struct SentEntry {
  std::string section;
  std::string patid;
  std::string at;  // UTC, RFC 3339 whole seconds with "Z"; compared as text
  std::string mode;
  std::string stamp;
  bool operator==(const SentEntry&) const = default;
};

using DeliveryMap = std::map<std::string, SentEntry>;

// Fails with the JSON reader's text when the text is not such an object (white space may follow
// it); an entry without a string section, at or mode makes the text unreadable.
Result<DeliveryMap> decode_pvs_sent(std::string_view text);
// The column's text; nothing for an empty map (stored as NULL).
std::optional<std::string> encode_pvs_sent(const DeliveryMap& map);
// NULL, blank and unreadable texts all read as the empty map.
DeliveryMap read_delivery_map(const std::optional<std::string>& text);

}  // namespace zv::vdds_push
