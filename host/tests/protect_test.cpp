/*
 * Seals and opens byte strings with protect and unprotect, and checks the key file that both
 * depend on. Each test has a fresh temporary root with HOME and the XDG folders pointing into it,
 * so the first protect creates a key there. The tests then change the sealed bytes, the key file
 * or its mode between calls and look at what is refused. The sealed form they count on is one
 * version byte, a 12-byte nonce, the ciphertext and a 16-byte tag.
 */
#include "zelvio/host/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using zv::host::Bytes;
using zv::host::protect;
using zv::host::unprotect;

namespace {

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask keeps the setuid, setgid and sticky bits, so comparing with 0600 or 0700 also shows
  // that none of those is set.
  return st.st_mode & 07777;
}

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zelvio-protect-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "home/.local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "home/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "home/.cache").c_str(), 1);
    ::setenv("ProgramData", (root_ / "ProgramData").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Follows the XDG_DATA_HOME that SetUp sets; the two must change together.
  fs::path key_dir() const { return root_ / "home/.local/share/fr.zelvio.desktop"; }
  fs::path key_file() const { return key_dir() / "protect.key"; }

  fs::path root_;
};

TEST_F(ProtectTest, RoundTripsAnyContentWithAFreshNonceEachTime) {
  const Bytes cases[] = {
      {}, bytes("x"), bytes("mot de passe é€"), Bytes{0, 1, 0, 255, 0}, Bytes(100000, 0x5a)};
  for (const auto& plain : cases) {
    auto a = protect(plain);
    ASSERT_TRUE(a.ok()) << a.error();
    // The ciphertext is as long as the plain text, with no padding: "x" gives 1 + 12 + 1 + 16 = 30
    // bytes, and empty input gives 29.
    ASSERT_EQ(a->size(), 1 + 12 + plain.size() + 16);
    EXPECT_EQ((*a)[0], 1);
    auto b = protect(plain);
    ASSERT_TRUE(b.ok());
    EXPECT_NE(*a, *b) << "the nonce must differ between seals";
    for (const auto* sealed : {&*a, &*b}) {
      auto back = unprotect(*sealed);
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST_F(ProtectTest, CreatesAnOwnerOnlyKeyFileInAnOwnerOnlyFolder) {
  // Shows that the folder comes from protect and not from the fixture, so the modes below are
  // those it chose.
  ASSERT_FALSE(fs::exists(key_dir()));
  ASSERT_TRUE(protect(bytes("s")).ok());
  EXPECT_EQ(mode_of(key_dir()), 0700u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(fs::file_size(key_file()), 32u);
  // Only the key file is left behind, no temporary.
  int entries = 0;
  for (auto& e : fs::directory_iterator(key_dir())) entries += e.path() != key_file();
  EXPECT_EQ(entries, 0);
}

TEST_F(ProtectTest, AlteredOrTruncatedDataIsRefused) {
  const Bytes plain = bytes("secret-password");
  auto sealed_r = protect(plain);
  ASSERT_TRUE(sealed_r.ok());
  const Bytes sealed = *sealed_r;
  // The offsets follow the sealed layout. The plain text has 15 bytes, so the nonce covers 1 to
  // 12, the ciphertext 13 to 27 and the tag 28 to 43; one flipped bit in each part must be enough
  // for a refusal.
  struct Case {
    const char* what;
    std::size_t flip_at;
  } flips[] = {{"version", 0}, {"nonce", 1}, {"ciphertext", 14}, {"tag", sealed.size() - 1}};
  for (const auto& c : flips) {
    Bytes t = sealed;
    t[c.flip_at] ^= 0x01;
    auto r = unprotect(t);
    EXPECT_FALSE(r.ok()) << c.what;
  }
  Bytes truncated(sealed.begin(), sealed.end() - 1);
  EXPECT_FALSE(unprotect(truncated).ok());
  // 28 bytes is one less than the shortest possible seal, that of empty input (1 + 12 + 16 = 29),
  // so the answer is about length and not about alteration.
  EXPECT_FALSE(unprotect(Bytes(28, 1)).ok());
  EXPECT_EQ(unprotect(Bytes(28, 1)).error(), "Données protégées trop courtes");
  Bytes appended = sealed;
  appended.push_back(0);
  EXPECT_FALSE(unprotect(appended).ok());
}

TEST_F(ProtectTest, AnotherKeyCannotOpenTheData) {
  auto sealed = protect(bytes("secret"));
  ASSERT_TRUE(sealed.ok());
  fs::remove(key_file());  // the next use makes a new key, as for another user
  auto r = unprotect(*sealed);
  ASSERT_FALSE(r.ok());
  // The message gives both causes because a tag that does not verify looks the same for changed
  // data and for another key.
  EXPECT_EQ(r.error(), "Données protégées altérées ou protégées par un autre utilisateur");
}

TEST_F(ProtectTest, RefusesAKeyFileOthersCanReadAndLeavesItAsItIs) {
  auto sealed = protect(bytes("secret"));
  ASSERT_TRUE(sealed.ok());
  // Read for group and others, read for the group alone, write for others alone: one bit beyond
  // the owner's is enough for a refusal.
  for (mode_t loose : {0644, 0640, 0602}) {
    fs::permissions(key_file(), fs::perms(loose), fs::perm_options::replace);
    auto p = protect(bytes("other"));
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().find("accessible à d'autres utilisateurs"), std::string::npos) << p.error();
    EXPECT_FALSE(unprotect(*sealed).ok());
    EXPECT_EQ(mode_of(key_file()), loose);
  }
  fs::permissions(key_file(), fs::perms(0600), fs::perm_options::replace);
  // The earlier seal opens again, which shows that the refused calls did not replace the key
  // either.
  EXPECT_TRUE(unprotect(*sealed).ok());
}

TEST_F(ProtectTest, RefusesAKeyFileOfTheWrongSizeOrASymlink) {
  ASSERT_TRUE(protect(bytes("s")).ok());
  const fs::path real = root_ / "real.key";
  fs::rename(key_file(), real);
  // The link leads to the genuine key, with its right size and mode, so only the link itself can
  // be the reason for the refusal.
  fs::create_symlink(real, key_file());
  EXPECT_FALSE(protect(bytes("s")).ok());
  fs::remove(key_file());
  { std::ofstream(key_file(), std::ios::binary) << "short"; }
  // With the mode right, the 5 bytes in place of 32 are the only reason left to refuse.
  fs::permissions(key_file(), fs::perms(0600), fs::perm_options::replace);
  auto r = protect(bytes("s"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(fs::file_size(key_file()), 5u) << "a damaged key must not be replaced silently";
}

TEST_F(ProtectTest, AnotherProcessWithTheSameKeyFileOpensTheData) {
  // The child makes the key on first use and seals; the parent has never seen the key.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto s = protect(bytes("from the child"));
    // _exit keeps the child out of the fixture's TearDown, which would delete the folder the
    // parent still needs. Status 2 means that sealing failed, 3 that the write was short.
    if (!s.ok()) ::_exit(2);
    ssize_t n = ::write(fds[1], s->data(), s->size());
    ::_exit(n == ssize_t(s->size()) ? 0 : 3);
  }
  ::close(fds[1]);
  // The parent's copy of the write end is closed by now, so the loop below ends once the child's
  // copy closes. It adds up pieces because one read need not bring everything.
  Bytes sealed;
  unsigned char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) sealed.insert(sealed.end(), buf, buf + n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto back = unprotect(sealed);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, bytes("from the child"));
}

TEST_F(ProtectTest, SimultaneousFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  // Sized in advance so that each thread assigns only its own element and the vector never moves,
  // which is why no lock is needed.
  std::vector<zv::Result<Bytes>> sealed(kThreads, zv::fail("not run"));
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] { sealed[std::size_t(i)] = protect(bytes(std::to_string(i))); });
  for (auto& t : ts) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(sealed[std::size_t(i)].ok()) << sealed[std::size_t(i)].error();
    // Opened after all threads have joined, hence with the one key that stayed; a seal made with a
    // key that lost the race would be refused here.
    auto back = unprotect(*sealed[std::size_t(i)]);
    ASSERT_TRUE(back.ok()) << "seal " << i << " was made with a key that did not win";
    EXPECT_EQ(*back, bytes(std::to_string(i)));
  }
}

}  // namespace
