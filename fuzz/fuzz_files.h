// Files for readers whose only input is a path: a private folder, and a plain write (no sync:
// thousands of inputs a second go through it).
#pragma once
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace zv::fuzz {

inline std::filesystem::path make_dir(const char* name) {
  std::string dir = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
  if (!::mkdtemp(dir.data())) std::abort();
  return dir;
}

// A file name in a new private folder (the file itself is not made).
inline std::filesystem::path scratch_file(const char* dir_name, const char* file_name) {
  return make_dir(dir_name) / file_name;
}

inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

}  // namespace zv::fuzz
