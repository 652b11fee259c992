#include <utility>

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <fstream>

#include "engine.h"
#include "storage.h"

namespace zv::ftp_server {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

TEST(NormalizeFtpPath, RelativeAbsoluteAndDotDot) {
  struct Case { const char* cwd; const char* arg; const char* want; };
  const Case cases[] = {
      {"/", "a.jpg", "/a.jpg"}, {"/DCIM", "a.jpg", "/DCIM/a.jpg"}, {"/DCIM", "/b/c", "/b/c"},
      {"/DCIM", "..", "/"},     {"/", "../../etc/passwd", "/etc/passwd"}, {"/a", "./b//c/.", "/a/b/c"},
      {"/a/b", "", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_ftp_path(c.cwd, c.arg), c.want) << c.cwd << " + " << c.arg;
}

class Chunks final : public ByteSource {
 public:
  explicit Chunks(std::vector<std::string> parts) : parts_(std::move(parts)) {}
  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer into) override {
    if (i_ == parts_.size()) co_return std::size_t(0);
    const auto& p = parts_[i_++];
    std::memcpy(into.data(), p.data(), p.size());
    co_return p.size();
  }

 private:
  std::vector<std::string> parts_;
  std::size_t i_ = 0;
};

asio::awaitable<void> put_into(Storage& s, std::string path, std::vector<std::string> parts, std::uint64_t offset,
                               std::optional<Result<std::uint64_t>>& out) {
  Chunks src(std::move(parts));
  out.emplace(co_await s.put(src, path, offset, false));
}

Result<std::uint64_t> run_put(Storage& s, const std::string& path, std::vector<std::string> parts,
                              std::uint64_t offset = 0) {
  asio::io_context io;
  std::optional<Result<std::uint64_t>> out;
  asio::co_spawn(io, put_into(s, path, std::move(parts), offset, out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

TEST(FsStorage, WritesResumesAndRefusesLinks) {
  auto root = fs::temp_directory_path() / ("zv-ftp-fs-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "in");
  auto s = make_fs_storage(root / "in");
  auto n = run_put(*s, "/a.jpg", {"hello ", "world"});
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 11u);
  auto resumed = run_put(*s, "/a.jpg", {"WORLD!"}, 6);
  ASSERT_TRUE(resumed.ok());
  std::ifstream in(root / "in" / "a.jpg");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello WORLD!");

  std::ofstream(root / "outside.txt") << "secret";
  fs::create_symlink(root / "outside.txt", root / "in" / "link.txt");
  fs::create_directory_symlink(root, root / "in" / "up");
  EXPECT_FALSE(s->get("/link.txt", 0).ok());
  EXPECT_FALSE(run_put(*s, "/link.txt", {"x"}).ok());
  EXPECT_FALSE(run_put(*s, "/up/new.txt", {"x"}).ok());
  EXPECT_FALSE(s->cwd("/up").ok());
  EXPECT_FALSE(s->del("/up/outside.txt").ok());
  EXPECT_FALSE(s->rename("/a.jpg", "/up/moved.jpg").ok());
  auto listed = s->list("/");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "a.jpg");
  EXPECT_FALSE(fs::exists(root / "new.txt"));
  std::ifstream secret(root / "outside.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "secret");
  fs::remove_all(root);
}

}  // namespace
}  // namespace zv::ftp_server
