/*
 * Converts the text of photos.pvs_sent to a DeliveryMap and back, strictly in decode_pvs_sent and
 * leniently in read_delivery_map, which builds on it.
 */
#include "zelvio/practice/vdds_push/delivery_map.h"

#include "zelvio/core/json.h"

namespace zv::vdds_push {

namespace {

Result<std::string> required(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return fail(missing_field(key));
  if (!it->is_string()) return fail(invalid_type(*it, "a string"));
  return it->get<std::string>();
}

std::string optional_text(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// One bad entry fails the whole text, so a caller never works on part of a record. Only patid and
// stamp may be missing or of another type; they then read as "".
Result<DeliveryMap> decode_pvs_sent(std::string_view text) {
  ZV_TRY(json j, parse_json(text));
  if (!j.is_object()) return fail(invalid_type(j, "a map"));
  DeliveryMap out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const json& e = it.value();
    if (!e.is_object()) return fail(invalid_type(e, "struct SentEntry"));
    SentEntry s;
    ZV_TRY(s.section, required(e, "section"));
    ZV_TRY(s.at, required(e, "at"));
    ZV_TRY(s.mode, required(e, "mode"));
    s.patid = optional_text(e, "patid");
    s.stamp = optional_text(e, "stamp");
    out.emplace(it.key(), std::move(s));
  }
  return out;
}

std::optional<std::string> encode_pvs_sent(const DeliveryMap& map) {
  // An emptied record becomes NULL and not "{}", which the queries for sent photos would still
  // select.
  if (map.empty()) return std::nullopt;
  ordered_json o = ordered_json::object();
  for (const auto& [key, e] : map)
    o[key] = ordered_json{{"section", e.section},
                          {"patid", e.patid},
                          {"at", e.at},
                          {"mode", e.mode},
                          {"stamp", e.stamp}};
  return dump_compact(o);
}

// The failure is lost here, so use decode_pvs_sent where an unreadable record must be told apart
// from an empty one.
DeliveryMap read_delivery_map(const std::optional<std::string>& text) {
  if (!text) return {};
  auto m = decode_pvs_sent(*text);
  return m ? std::move(*m) : DeliveryMap{};
}

}  // namespace zv::vdds_push
