/*
 * Runs the camera downloader against a small HTTP server on the loopback interface and checks the
 * name and place of the saved file, the number of attempts, the error texts and that failed
 * downloads leave no folder behind. The server hands the raw socket to the test's handler on a
 * thread per connection, so a handler can stall, trickle or send too much. The fixture gives a
 * test its own empty folder and short limits, which keep the retry and time-out paths quick.
 */
#include "zelvio/ingest/camera_download.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zv::ingest::DownloadError;
using zv::ingest::DownloadLimits;
using zv::ingest::DownloadResult;

namespace {

// A loopback HTTP server: each request path is answered by the handler, which writes the raw
// response on the socket itself (so it can stall or send too much).
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd, const std::string& path)>;
  explicit LoopbackServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname reads it back below so that url() can
    // name it.
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and port_ is known.
    thread_ = std::thread([this] { loop(); });
  }
  // The accept thread is joined first because it is the one that adds to workers_; after that the
  // vector stays as it is and can be walked. A handler that is still sleeping holds the destructor
  // up until it returns.
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms time-out brings the loop back to stop_ even when no connection comes in.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      workers_.emplace_back([this, c] {
        std::string req;
        char buf[2048];
        // A request may arrive in several pieces, so they are gathered up to the blank line that
        // ends the headers.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, size_t(n));
        }
        // The path lies between the first two spaces: "GET /a.jpg?x=1 HTTP/1.1" gives
        // "/a.jpg?x=1", query included.
        const auto sp1 = req.find(' ');
        const auto sp2 = req.find(' ', sp1 + 1);
        if (sp1 != std::string::npos && sp2 != std::string::npos)
          handler_(c, req.substr(sp1 + 1, sp2 - sp1 - 1));
        ::close(c);
      });
    }
  }
  // Several workers may call it at the same time, so a handler that counts or stores something
  // needs its own lock.
  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

void send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the test program when the downloader hangs up early.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

void respond(int fd, int status, const std::string& body) {
  send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// JPEG start and end markers around filler, 3006 bytes in all. It is compared as bytes and is not
// a picture that could be decoded.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, 'j') + "\xFF\xD9";

class CameraDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = fs::temp_directory_path() /
          ("zv-camdl-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    limits.connect_timeout = 2s;
    limits.read_timeout = 1s;
    // Longer than the read time-out, so a silent body can meet the 1 s limit while one that keeps
    // trickling has to meet this one.
    limits.total_deadline = 2s;
    limits.max_bytes = 64 * 1024;
    limits.busy_first_delay = 10ms;
    limits.busy_max_delay = 40ms;
    limits.not_found_delay = 10ms;
  }
  void TearDown() override { fs::remove_all(tmp); }
  // Counts the direct entries of tmp, which are the attempts' own folders, not the files inside
  // them.
  size_t entries() const {
    return size_t(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()));
  }
  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  fs::path tmp;
  DownloadLimits limits;
};

TEST_F(CameraDownloadTest, SavesBodyUnderSafeNameInsideItsOwnFolder) {
  LoopbackServer srv([](int fd, const std::string&) { respond(fd, 200, kJpeg); });
  struct Case {
    std::string path;
    std::string name;
  };
  // The slash in the first query must not be taken for part of the path. "%2F" is not decoded: the
  // leading dots go and each "%" becomes "_". A backslash separates folders just as a slash does.
  const std::vector<Case> cases = {
      {"/DCIM/100/DSC_0001.JPG?size=full&x=a/b", "DSC_0001.JPG"},
      {"/x/..%2F..%2Fetc%2Fpasswd", "_2F.._2Fetc_2Fpasswd"},
      {"/x/..\\..\\evil.jpg", "evil.jpg"},
      {"/x/.hidden.jpg", "hidden.jpg"},
      {"/x/a;b|c$(id).jpg", "a_b_c__id_.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = zv::ingest::download_with_retry(srv.url(c.path), tmp, limits);
    ASSERT_TRUE(std::holds_alternative<fs::path>(r)) << std::get<DownloadError>(r).text();
    const fs::path p = std::get<fs::path>(r);
    // One folder of 8 hex digits per attempt, the file directly in it.
    EXPECT_EQ(p.parent_path().parent_path(), tmp);
    EXPECT_EQ(p.parent_path().filename().string().size(), 8u);
    const std::string name = p.filename().string();
    EXPECT_EQ(name.find_first_of("/\\"), std::string::npos);
    EXPECT_NE(name.front(), '.');
    EXPECT_EQ(name, c.name);
    EXPECT_TRUE(read(p) == kJpeg);
  }
  // Five downloads that succeed at once leave five folders.
  EXPECT_EQ(entries(), cases.size());
}

TEST_F(CameraDownloadTest, StatusesMapToErrorsAndFailedFoldersAreRemoved) {
  // Guards hits, which the server's worker threads write and the test reads.
  std::mutex m;
  std::map<std::string, int> hits;
  LoopbackServer srv([&](int fd, const std::string& path) {
    int n;
    {
      std::lock_guard g(m);
      n = ++hits[path];
    }
    // Two 503 answers and then a 200, so the third attempt succeeds; the next path does the same
    // after one 404.
    if (path == "/busy2.jpg") return respond(fd, n <= 2 ? 503 : 200, "ok");
    if (path == "/nf-then-ok.jpg") return respond(fd, n == 1 ? 404 : 200, "ok");
    if (path == "/busy.jpg") return respond(fd, 503, "busy");
    if (path == "/gone.jpg") return respond(fd, 404, "missing");
    respond(fd, 500, "boom");
  });

  auto ok = zv::ingest::download_with_retry(srv.url("/busy2.jpg"), tmp, limits);
  ASSERT_TRUE(std::holds_alternative<fs::path>(ok));
  EXPECT_EQ(read(std::get<fs::path>(ok)), "ok");
  ok = zv::ingest::download_with_retry(srv.url("/nf-then-ok.jpg"), tmp, limits);
  ASSERT_TRUE(std::holds_alternative<fs::path>(ok));
  // Only the two successful attempts keep a folder.
  EXPECT_EQ(entries(), 2u);

  struct Case {
    std::string path;
    std::string text;
    int attempts;
  };
  // The attempts include the first one: a lasting 503 is retried ten times, a lasting 404 three
  // times and a 500 not at all.
  const std::vector<Case> cases = {
      {"/busy.jpg", "Appareil occupé (503)", 11},
      {"/gone.jpg", "Image absente du boîtier (effacée, ou pas encore écrite sur la carte)", 4},
      {"/err.jpg", "HTTP 500: impossible de télécharger", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = zv::ingest::download_with_retry(srv.url(c.path), tmp, limits);
    ASSERT_TRUE(std::holds_alternative<DownloadError>(r));
    EXPECT_EQ(std::get<DownloadError>(r).text(), c.text);
    std::lock_guard g(m);
    EXPECT_EQ(hits[c.path], c.attempts);
  }
  EXPECT_EQ(entries(), 2u);
}

TEST_F(CameraDownloadTest, SlowOversizedAndUnnamedBodiesFailAsNetworkAndLeaveNothing) {
  LoopbackServer srv([&](int fd, const std::string& path) {
    if (path == "/slow.jpg") {
      // Keeps trickling, so no read time-out fires: only the total deadline can stop it.
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
      // 40 pauses of 100 ms make 4 s, well past the 2 s deadline, while a single pause stays far
      // below the 1 s read time-out.
      for (int i = 0; i < 40; ++i) {
        send_all(fd, std::string(10, 's'));
        std::this_thread::sleep_for(100ms);
      }
      return;
    }
    if (path == "/stall.jpg") {
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
      // The silence outlasts both the 1 s read time-out and the 2 s deadline.
      std::this_thread::sleep_for(2500ms);
      return;
    }
    if (path == "/big.jpg") {
      // Announces nothing, then sends more than the cap.
      send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      // 200 KiB against a cap of 64 KiB; with no announced length, the excess shows up only while
      // the body is being read.
      send_all(fd, std::string(200 * 1024, 'b'));
      return;
    }
    respond(fd, 200, "x");
  });

  struct Case {
    std::string path;
    std::string prefix;
  };
  // The path "/dir/" ends without a file name, so creating the file fails. Its text goes on after
  // the prefix, which is why the cases compare beginnings.
  const std::vector<Case> cases = {
      {"/slow.jpg",
       "Erreur réseau: Erreur lecture données: délai dépassé, l'appareil ne répond plus"},
      {"/stall.jpg",
       "Erreur réseau: Erreur lecture données: délai dépassé, l'appareil ne répond plus"},
      {"/big.jpg", "Erreur réseau: Erreur lecture données: fichier trop volumineux"},
      {"/dir/", "Erreur réseau: Erreur création fichier temp: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto t0 = std::chrono::steady_clock::now();
    // A single attempt, so that the time measured holds no retry delays. The 3.5 s bound lies
    // under the 4 s the slow handler needs, so waiting for its end would fail.
    auto r = zv::ingest::download_once(srv.url(c.path), tmp, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);
    ASSERT_TRUE(std::holds_alternative<DownloadError>(r));
    // rfind with position 0 looks at the start alone, which makes this a "starts with" test.
    EXPECT_EQ(std::get<DownloadError>(r).text().rfind(c.prefix, 0), 0u)
        << std::get<DownloadError>(r).text();
    EXPECT_EQ(entries(), 0u);
  }
}

TEST_F(CameraDownloadTest, RefusedConnectionIsNetworkError) {
  // A port that was free a moment ago: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port is read back before the close, as it is unknown until the bind has picked it.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  auto r = zv::ingest::download_with_retry(
      "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/a.jpg", tmp, limits);
  ASSERT_TRUE(std::holds_alternative<DownloadError>(r));
  EXPECT_EQ(std::get<DownloadError>(r).kind, DownloadError::Kind::Network);
  EXPECT_EQ(std::get<DownloadError>(r).text().rfind("Erreur réseau: ", 0), 0u);
  EXPECT_EQ(entries(), 0u);
}

}  // namespace
