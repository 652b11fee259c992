// Level 1 (PATDATIMPORT): a [PATIENT] exchange file checked, answered, and handed to the
// application as a zelvio://patient deep link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ini.h"

namespace zv::vdds {

struct PatientRequest {
  std::string patid;
  std::string system;
  std::string nom;
  std::string prenom;
  std::optional<std::string> naissance;  // CCYY-MM-DD
  std::optional<std::string> prxnr;
  bool info = false;
};

// Every outcome goes into the exchange file (ERRORLEVEL, ERRORTEXT, READY=1) and the log.
void transfer_patient_to_app(const std::filesystem::path& path, IniFile& file);

std::string patient_field(const IniFile& file, std::string_view key);
// "julie", "logos", or "vdds" alone or followed by "-" and a slug of the name.
std::string map_pvs_to_system_token(std::string_view pvs);
bool is_all_capitals(std::string_view text);
// Digits as "9", letters as "A", the rest unchanged: a value's form without its content.
std::string date_shape_for_log(std::string_view text);
// CCYYMMDD or CCYY-MM-DD (8 digits in 8 or 10 bytes) as CCYY-MM-DD, or none.
std::optional<std::string> read_birthday(std::string_view value);
std::string patient_link(const PatientRequest& p);
void write_patient_answer(const std::filesystem::path& path, IniFile& file, int level,
                          const std::optional<std::string>& text);

}  // namespace zv::vdds
