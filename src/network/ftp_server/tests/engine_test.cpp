/*
 * Tests the FTP server at three levels: path normalisation as a table, the file-system storage
 * driven directly with a scripted byte source, and the whole engine driven by a blocking client
 * over loopback. The storage and engine tests work in a temporary folder named after the process
 * id, which they clear first and remove at the end, and compare the files on disk with what was
 * sent.
 */
#include "engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <utility>

#include <boost/asio.hpp>

#include "storage.h"

namespace zv::ftp_server {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

TEST(NormalizeFtpPath, RelativeAbsoluteAndDotDot) {
  struct Case {
    const char* cwd;
    const char* arg;
    const char* want;
  };
  // ".." stops at the root, so "../../etc/passwd" from "/" stays a virtual path under it, and an
  // empty argument gives the current directory back.
  const Case cases[] = {
      {"/", "a.jpg", "/a.jpg"},
      {"/DCIM", "a.jpg", "/DCIM/a.jpg"},
      {"/DCIM", "/b/c", "/b/c"},
      {"/DCIM", "..", "/"},
      {"/", "../../etc/passwd", "/etc/passwd"},
      {"/a", "./b//c/.", "/a/b/c"},
      {"/a/b", "", "/a/b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalize_ftp_path(c.cwd, c.arg), c.want) << c.cwd << " + " << c.arg;
}

class Chunks final : public ByteSource {
 public:
  explicit Chunks(std::vector<std::string> parts) : parts_(std::move(parts)) {}
  // Each call hands over one whole part, so a part must fit the reader's buffer (256 KiB in put)
  // and must not be empty, since 0 means the end.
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

// path and parts are taken by value: the coroutine first runs inside io.run(), when the arguments
// of the call may be gone. s and out stay references and must outlive it.
asio::awaitable<void> put_into(Storage& s, std::string path, std::vector<std::string> parts,
                               std::uint64_t offset, std::optional<Result<std::uint64_t>>& out) {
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
  // Returns once the coroutine is done, so out is filled by the time it is read; an exception from
  // the coroutine comes out of here.
  io.run();
  return std::move(*out);
}

TEST(FsStorage, WritesResumesAndRefusesLinks) {
  auto root = fs::temp_directory_path() / ("zv-ftp-fs-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "in");
  // The storage's root is the subfolder "in", which leaves the parent folder as an outside that
  // links can point to.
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
  // The calls below meet a link both as the last component (link.txt) and as a folder on the way
  // (up).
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

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A blocking client of the engine on loopback: one control connection, a passive data
// connection per transfer.
class Client {
 public:
  explicit Client(std::uint16_t port) : ctrl_(io_) {
    ctrl_.connect({asio::ip::make_address("127.0.0.1"), port});
    EXPECT_EQ(line().substr(0, 4), "220 ");
    EXPECT_EQ(cmd("USER cam").substr(0, 4), "331 ");
    EXPECT_EQ(cmd("PASS pw").substr(0, 4), "230 ");
  }
  std::string cmd(const std::string& c) {
    asio::write(ctrl_, asio::buffer(c + "\r\n"));
    return line();
  }
  // STOR or APPE of `bytes`; a reset instead of an end when `cut`. Answers the reply after
  // the data ("226 ...", "451 ...").
  std::string send(const std::string& verb, const std::string& name, const std::string& bytes,
                   bool cut = false) {
    const std::string pasv = cmd("EPSV");
    const auto bar = pasv.find("|||");
    if (bar == std::string::npos) return pasv;
    asio::ip::tcp::socket data(io_);
    data.connect(
        {asio::ip::make_address("127.0.0.1"), std::uint16_t(std::stoi(pasv.substr(bar + 3)))});
    const std::string opened = cmd(verb + " " + name);
    if (opened.substr(0, 4) != "150 ") return opened;
    asio::write(data, asio::buffer(bytes));
    if (cut) {
      ::usleep(100 * 1000);  // the bytes are taken before the reset
      // Linger with a zero timeout makes close send a reset, which the server sees as an error and
      // not as the end of the file.
      data.set_option(asio::socket_base::linger(true, 0));
    }
    // Closing is what marks the end of the upload, so the final reply can be read only afterwards.
    data.close();
    return line();
  }

 private:
  std::string line() {
    // read_until may take in more than one line; the surplus stays in buf_ for the next call. n
    // counts the "\r\n", hence n - 2: "200 NOOP ok." comes from 14 bytes.
    std::size_t n = asio::read_until(ctrl_, buf_, "\r\n");
    std::string l(asio::buffers_begin(buf_.data()),
                  asio::buffers_begin(buf_.data()) + std::ptrdiff_t(n - 2));
    buf_.consume(n);
    return l;
  }
  asio::io_context io_;
  asio::ip::tcp::socket ctrl_;
  asio::streambuf buf_;
};

// Uploads of several megabytes cross the data connection in many pieces; every byte must land
// at its place, and the replies stay the ones clients read.
TEST(FtpEngine, StoresResumesAppendsAndFailsACutUpload) {
  auto root = fs::temp_directory_path() / ("zv-ftp-engine-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  EngineConfig config;
  config.passive_first = config.passive_last = 0;
  config.storage_factory = [root] { return make_fs_storage(root); };
  config.authenticate = [](const std::string& u, const std::string& p) {
    return u == "cam" && p == "pw";
  };
  auto engine = FtpEngine::start(config, {"127.0.0.1", 0});
  ASSERT_TRUE(engine.ok()) << engine.error();

  // The 3158073 bytes exceed the storage's 2 MiB write-back step, so a full upload passes through
  // it once; half is 1579039, no multiple of the 256 KiB buffer.
  std::string photo(3 * 1024 * 1024 + 12345, '\0');
  std::uint32_t x = 7;
  // Repeatable, varied bytes: a piece written at the wrong place shows in the comparison, where a
  // uniform fill would hide it.
  for (auto& c : photo) c = char((x = x * 1103515245u + 12345u) >> 24);
  const std::size_t half = photo.size() / 2 + 3;

  Client c((*engine)->port());
  EXPECT_EQ(c.send("STOR", "a.jpg", photo), "226 Transfer complete.");
  EXPECT_EQ(read_file(root / "a.jpg"), photo);
  // A second STOR replaces the file; a resumed one keeps the part before the offset.
  EXPECT_EQ(c.send("STOR", "b.jpg", std::string(photo.size(), 'z')), "226 Transfer complete.");
  EXPECT_EQ(c.send("STOR", "b.jpg", photo.substr(0, half)), "226 Transfer complete.");
  // send issues EPSV between this REST and its STOR, so the engine has to keep the offset across
  // that command.
  EXPECT_EQ(c.cmd("REST " + std::to_string(half)),
            "350 Restarting at " + std::to_string(half) + ". Send STORE or RETRIEVE.");
  EXPECT_EQ(c.send("STOR", "b.jpg", photo.substr(half)), "226 Transfer complete.");
  EXPECT_EQ(read_file(root / "b.jpg"), photo);
  EXPECT_EQ(c.send("APPE", "b.jpg", photo.substr(0, 1000)), "226 Transfer complete.");
  EXPECT_EQ(read_file(root / "b.jpg"), photo + photo.substr(0, 1000));
  EXPECT_EQ(c.send("STOR", "cut.jpg", photo.substr(0, 5000), true),
            "451 Transfer aborted: Connection reset by peer");
  // The control connection must outlive the failed transfer.
  EXPECT_EQ(c.cmd("NOOP"), "200 NOOP ok.");

  (*engine)->stop();
  fs::remove_all(root);
}

}  // namespace
}  // namespace zv::ftp_server
