// The practice numbers that level 1 was last given, per practice software and patient, kept in
// vdds-prxnr.json of the per-user data folder so that a later push can name the practice.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zv::vdds {

std::optional<std::filesystem::path> prxnr_memory_path();
// An empty map when the file is missing, unreadable or not a JSON object of text members.
std::map<std::string, std::string> load_prxnr_memory(const std::filesystem::path& path);
// The trimmed, lower-cased practice software name, "|", the trimmed patient identifier.
std::string prxnr_memory_key(std::string_view pvs, std::string_view patid);
// Records a practice number other than "1", or forgets the entry; silent on every failure.
void remember_prxnr(std::string_view pvs, std::string_view patid,
                    const std::optional<std::string>& prxnr);
// The practice number of a push: the one given, else the remembered one, else "1".
std::string prxnr_for_push(std::string_view pvs, std::string_view patid,
                           const std::optional<std::string>& given);

}  // namespace zv::vdds
