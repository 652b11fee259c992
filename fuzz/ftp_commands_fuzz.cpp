// A camera's FTP control connection: its lines, each taken by the engine's command step on a
// session's state and the file-system back-end (rooted in a folder made anew for each input).
// The data connection's part is left out: a retrieval only opens its file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "engine.h"
#include "fuzz_files.h"
#include "storage.h"

namespace fs = std::filesystem;
using namespace zv::ftp_server;

namespace {

const fs::path g_root = zv::fuzz::make_dir("zelvio-fuzz-ftp") / "root";

EngineConfig config() {
  EngineConfig c;
  c.authenticate = [](const std::string& user, const std::string& password) {
    return user == "camera" && password == "secret";
  };
  return c;
}
const EngineConfig g_config = config();

void fresh_root() {
  std::error_code ec;
  fs::remove_all(g_root, ec);
  fs::create_directories(g_root / "DCIM" / "100NIKON", ec);
  zv::fuzz::put_file(g_root / "DCIM" / "100NIKON" / "DSC_0001.JPG", "\xFF\xD8\xFF\xD9");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fresh_root();
  auto storage = make_fs_storage(g_root);
  FtpSessionState state;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  while (at < input.size()) {
    auto nl = input.find('\n', at);
    std::string line = input.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? input.size() : nl + 1;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto [cmd, arg] = split_ftp_command(line);
    FtpStep step = ftp_command_step(state, *storage, g_config, cmd, arg, "127.0.0.1", "fuzz");
    if (step.kind == FtpStep::Kind::Quit) break;
    if (step.kind == FtpStep::Kind::Retrieve)
      (void)storage->get(step.text, std::exchange(state.rest, 0));
  }
  return 0;
}
