// The same bytes in place of every settings file, then each reader. The files live in a
// private folder the program is pointed at, as a user's would be.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_files.h"
#include "zelvio/settings/capture_settings.h"
#include "zelvio/settings/config_path.h"
#include "zelvio/settings/keyboard_shortcuts.h"
#include "zelvio/settings/pdf_export_settings.h"
#include "zelvio/settings/proxy_settings.h"
#include "zelvio/settings/ui_settings.h"
#include "zelvio/settings/vdds_settings.h"

namespace fs = std::filesystem;

namespace {
// Set once by LLVMFuzzerInitialize, then the folder every input's files are written to.
fs::path g_config;
// Names relative to g_config; they have to match what the readers open, or a reader never sees the
// input.
constexpr const char* kFiles[] = {"ui_settings.json",        "capture_settings.json",
                                  "keyboard_shortcuts.json", "pdf_export_settings.json",
                                  "proxy_settings.json",     "vdds_settings.json"};
}  // namespace

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path dir = zv::fuzz::make_dir("zelvio-fuzz-settings");
  // Set before config_dir is asked, replacing any values already there, so that the lookup lands
  // in the private folder and not in the settings of whoever runs this.
  for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "ProgramData"})
    ::setenv(v, dir.c_str(), 1);
  auto config = zv::settings::config_dir();
  if (!config) std::abort();
  // The folder has to exist by the first input: put_file creates no folders and aborts if it
  // cannot open its file.
  g_config = *config;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // All six are rewritten before any reader runs, and opening with "wb" truncates, so nothing of a
  // longer earlier input remains; an empty input leaves empty files.
  for (const char* name : kFiles) zv::fuzz::put_file(g_config / name, bytes);
  (void)zv::settings::get_ui_settings();
  (void)zv::settings::read_capture_settings();
  (void)zv::settings::get_keyboard_shortcuts();
  (void)zv::settings::get_pdf_export_config();
  (void)zv::settings::read_proxy_settings();
  (void)zv::settings::get_vdds_settings();
  return 0;
}
