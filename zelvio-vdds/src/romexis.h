// X-rays handed over by Romexis: the files its call names are copied into the application's
// romexis-inbox and filed by the running application for the patient the practice software
// knows by the given number; a failure is told to the user in a message box.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zv::vdds {

struct RomexisArgs {
  std::string fichier;
  std::string liste;
  std::string dossier;
  std::string ext;
  std::string rid;
  std::string naissance;
};

RomexisArgs read_romexis_args(const std::vector<std::string>& args);
// Appends the path when it names an existing image file not yet in the list.
void add_romexis_candidate(std::vector<std::filesystem::path>& list,
                           const std::filesystem::path& path);
std::vector<std::filesystem::path> gather_romexis_candidates(const RomexisArgs& a);
std::string sanitize_inbox_stem(std::string_view stem);
int forward_romexis_image(const std::vector<std::string>& args);

}  // namespace zv::vdds
