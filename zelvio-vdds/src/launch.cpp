#include "launch.h"

#include <spawn.h>

#include <vector>

#include "log.h"
#include "platform.h"
#include "text.h"

extern char** environ;

namespace zv::vdds {

Result<fs::path> locate_app_exe() {
  if (auto v = env_text("ZELVIO_EXE")) {
    if (is_file(*v)) return fs::path(*v);
    write_vdds_log_line("warn", "ZELVIO_EXE=" + *v + " introuvable, repli sur l'exécutable frère");
  }
  auto self = current_exe();
  if (!self) return fail("current_exe : " + self.error());
  const fs::path dir = self->parent_path();
  if (dir.empty()) return fail("exécutable sans dossier parent");
  const fs::path app = dir / "zelvio";
  if (is_file(app)) return app;
  return fail("zelvio introuvable à côté de " + display(dir.string()));
}

Result<pid_t> launch_app_with_link(const fs::path& exe, const std::optional<std::string>& link) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  const fs::path dir = exe.parent_path();
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string program = exe.string();
  std::vector<char*> argv{program.data()};
  std::string arg = link.value_or("");
  if (link) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("lancement de " + display(program) + " : " + errno_text(rc));
  return pid;
}

std::string encode_link_value(std::string_view text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(b)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

}  // namespace zv::vdds
