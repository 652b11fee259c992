// Reading and writing of the gallery's search record. The field table below is the single
// source of the keys, their order and their members.

#include "zelvio/catalog/gallery/gallery.h"

namespace zv::catalog {
namespace {

using P = GallerySearchParams;

// Visits every field in its written order with its JSON key.
template <class Record, class F>
void for_each_field(Record& p, F&& f) {
  f("searchText", p.search_text);
  f("patientIds", p.patient_ids);
  f("dateFrom", p.date_from);
  f("dateTo", p.date_to);
  f("capturedDay", p.captured_day);
  f("tagCodes", p.tag_codes);
  f("pickStatus", p.pick_status);
  f("minRating", p.min_rating);
  f("maxRating", p.max_rating);
  f("ratings", p.ratings);
  f("colorLabels", p.color_labels);
  f("labelIds", p.label_ids);
  f("hashtagIds", p.hashtag_ids);
  f("specialtyIds", p.specialty_ids);
  f("classIds", p.class_ids);
  f("photoIds", p.photo_ids);
  f("limit", p.limit);
  f("offset", p.offset);
  f("sortBy", p.sort_by);
  f("sortOrder", p.sort_order);
  f("excludeDemo", p.exclude_demo);
}

// Must equal the number of entries in the table above, and the "21" in the length message must
// follow it.
constexpr std::size_t kFieldCount = 21;
constexpr const char* kRecordName = "struct GallerySearchParams";

}  // namespace

// Accepts an object or a positional array. In an object, missing keys keep their defaults and
// unknown keys are ignored; an array must have exactly 21 elements. The first unreadable value is
// the one reported, and no partial record is returned.
Result<GallerySearchParams> GallerySearchParams::from_json(const json& j) {
  P p;
  std::string error;
  if (j.is_object()) {
    for_each_field(p, [&](const char* key, auto& field) {
      if (!error.empty()) return;
      auto it = j.find(key);
      if (it == j.end()) return;
      auto r = read_value<std::decay_t<decltype(field)>>(*it);
      if (!r)
        error = r.error();
      else
        field = std::move(r).value();
    });
  } else if (j.is_array()) {
    if (j.size() != kFieldCount)
      return fail("invalid length " + std::to_string(j.size()) + ", expected " + kRecordName +
                  " with 21 elements");
    std::size_t i = 0;
    for_each_field(p, [&](const char*, auto& field) {
      // The position advances with each field visited, so element 0 is searchText and element 20
      // is excludeDemo.
      const json& v = j[i++];
      if (!error.empty()) return;
      auto r = read_value<std::decay_t<decltype(field)>>(v);
      if (!r)
        error = r.error();
      else
        field = std::move(r).value();
    });
  } else {
    return fail(invalid_type(j, kRecordName));
  }
  if (!error.empty()) return fail(error);
  return p;
}

ordered_json GallerySearchParams::to_json() const {
  ordered_json out = ordered_json::object();
  for_each_field(*this, [&](const char* key, const auto& field) {
    // Tests whether a value is present, not what it is: a stored false or 0 is written as such,
    // and an absent field becomes null, so the output has all the keys.
    if (field)
      out[key] = *field;
    else
      out[key] = nullptr;
  });
  return out;
}

}  // namespace zv::catalog
