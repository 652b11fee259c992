/*
 * Checks the upload folder's preparation and the local address lookup against the real file system
 * and network stack. The folder tests each work in a temporary tree of their own and judge the
 * result by what is left on disk, the captured log or the error text. The address tests point the
 * route probe at a loopback socket through an environment variable, or run it in a forked child
 * that has no route.
 */
#include "zelvio/network/ftp_server/upload_dir.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "zelvio/core/log_capture.h"

namespace zv::ftp_server {
namespace {

namespace fs = std::filesystem;

// Clears the path but does not create it, so a test can start from a missing folder. The tag
// separates the tests of one process, the pid separates processes.
fs::path fresh_dir(const char* tag) {
  auto d =
      fs::temp_directory_path() / (std::string("zv-ftp-") + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  return d;
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(PrepareUploadDir, CreatesAMissingFolderWithItsParents) {
  auto root = fresh_dir("create");
  log::LogCapture logs;
  ASSERT_TRUE(prepare_upload_dir(root / "a" / "upload").ok());
  EXPECT_TRUE(fs::is_directory(root / "a" / "upload"));
  EXPECT_TRUE(logs.has("Dossier upload créé: " + (root / "a" / "upload").string()));
  fs::remove_all(root);
}

TEST(PrepareUploadDir, DeletesFilesAndKeepsSubfolders) {
  auto root = fresh_dir("clean");
  fs::create_directories(root / "sub");
  touch(root / "a.jpg");
  touch(root / "b.part");
  touch(root / "sub" / "kept.jpg");
  log::LogCapture logs;
  ASSERT_TRUE(prepare_upload_dir(root).ok());
  EXPECT_FALSE(fs::exists(root / "a.jpg"));
  EXPECT_FALSE(fs::exists(root / "b.part"));
  EXPECT_TRUE(fs::exists(root / "sub" / "kept.jpg"));
  // Only a.jpg and b.part count; sub/kept.jpg is neither deleted nor counted.
  EXPECT_TRUE(logs.has("Nettoyage terminé: 2 fichier(s) supprimé(s)"));
  fs::remove_all(root);
}

TEST(PrepareUploadDir, FailsWhenTheFolderCannotBeMadeOrListed) {
  auto root = fresh_dir("fail");
  fs::create_directories(root);
  touch(root / "file");
  // A regular file stands where a parent folder is needed, so creation fails; below, the path
  // itself is that file, so listing fails.
  auto under_file = prepare_upload_dir(root / "file" / "upload");
  ASSERT_FALSE(under_file.ok());
  // rfind from position 0 tests the prefix only, as the system's reason after it may vary.
  EXPECT_EQ(under_file.error().rfind("Impossible de créer le dossier upload: ", 0), 0u)
      << under_file.error();
  auto a_file = prepare_upload_dir(root / "file");
  ASSERT_FALSE(a_file.ok());
  EXPECT_EQ(a_file.error().rfind("Impossible de lire le dossier upload: ", 0), 0u)
      << a_file.error();
  EXPECT_TRUE(fs::exists(root / "file"));
  fs::remove_all(root);
}

struct EnvGuard {
  explicit EnvGuard(const char* v) { ::setenv("ZELVIO_FTP_ROUTE_PROBE", v, 1); }
  ~EnvGuard() { ::unsetenv("ZELVIO_FTP_ROUTE_PROBE"); }
};

TEST(GetLocalIp, GivesTheAddressOfTheRouteWithoutSendingAnything) {
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, read back below for the probe's target.
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  EnvGuard env(("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str());
  auto ip = get_local_ip_body();
  ASSERT_TRUE(ip.ok()) << ip.error();
  EXPECT_EQ(*ip, "127.0.0.1");
  pollfd p{rx, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "the route probe sent a datagram";
  ::close(rx);
}

TEST(GetLocalIp, WithoutARouteFailsWithTheRouteMessage) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The namespace change stays in the child, so the other tests keep their network.
  pid_t pid = ::fork();
  if (pid == 0) {
    // A network namespace of its own has no route at all.
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(2);
    auto ip = get_local_ip_body();
    std::string out = ip.ok() ? "ok:" + *ip : ip.error();
    (void)!::write(fds[1], out.data(), out.size());
    // _exit skips the parent's exit handlers and buffered output, which the child inherited.
    _exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // Ends at end of file, which comes only once every write end is closed, the parent's included.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no network namespace here";
  EXPECT_EQ(got.rfind("Impossible de déterminer la route réseau: ", 0), 0u) << got;
}

}  // namespace
}  // namespace zv::ftp_server
