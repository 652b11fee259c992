/*
 * Tests the updater against a small HTTP server that runs on a thread of the test program. A test
 * puts a manifest or a package on the server under a path, calls check, download_and_verify or the
 * plugin's commands with its URL, then looks at the answer and at the files left on disk. Packages
 * are signed with an Ed25519 key made anew for each test, so signatures are really verified.
 * Version comparison is tested alone, as it needs neither server nor key.
 */
#include "zelvio/host/updater.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "../src/app_core.h"
#include "zelvio/core/base64.h"
#include "zelvio/host/paths.h"

namespace zv::host {
namespace {

namespace fs = std::filesystem;

// One-request-per-connection HTTP server on 127.0.0.1, answering fixed bodies by path.
class LoopbackServer {
 public:
  // sin_port stays zero, so the system picks a free port, and getsockname writes it back into the
  // address for url() to use. The thread starts last because its loop reads the socket set up
  // here.
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: the flag lets the loop end, join waits for that, and only then may the
  // socket be closed, since the loop polls it until its last turn.
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Replaces an earlier answer for the same path, so a test can change the manifest between two
  // checks. The lock is needed because the server thread looks routes up meanwhile.
  void serve(const std::string& path, std::string body, int status = 200) {
    std::lock_guard<std::mutex> g(m_);
    routes_[path] = {status, std::move(body)};
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void loop() {
    while (!stop_) {
      // Waits at most 50 ms before looking at stop_ again; a plain blocking accept would not
      // notice the flag, and the destructor would hang in its join.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }
  void answer(int c) {
    // One thread serves every connection, so a client that sends nothing is dropped after two
    // seconds without data instead of blocking the others and the shutdown.
    timeval tv{2, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[4096];
    // A request may arrive in pieces, so reading goes on to the blank line that ends the headers,
    // or to 64 KiB if none comes. A request body is not waited for.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, std::size_t(n));
    }
    // From "GET /updates/latest.json HTTP/1.1" this takes the first two words. Only the path
    // chooses the answer, and an unknown one keeps the 404 below.
    std::istringstream line(req.substr(0, req.find("\r\n")));
    std::string method, path;
    line >> method >> path;
    std::pair<int, std::string> r{404, "not found"};
    {
      // The answer is copied under the lock and sent after it, so a slow client does not hold up
      // serve().
      std::lock_guard<std::mutex> g(m_);
      if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.first) +
                      " X\r\nContent-Length: " + std::to_string(r.second.size()) +
                      "\r\nConnection: close\r\n\r\n" + r.second;
    // send may take only part of a large answer such as the package of 100006 bytes, so the next
    // turn goes on from where it stopped. MSG_NOSIGNAL makes a client that has gone an error
    // return here, where SIGPIPE would end the whole test program.
    for (std::size_t sent = 0; sent < out.size();) {
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += std::size_t(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::thread thread_;
};

// Each object makes its own random pair, so a second one serves as a foreign signer.
struct KeyPair {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free};
  std::string public_b64() const {
    unsigned char b[32];
    // Goes in as the room in the buffer and comes back as the length written. A raw Ed25519 public
    // key takes 32 bytes, a signature 64.
    std::size_t n = sizeof b;
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), b, &n), 1);
    return base64_encode(b, n);
  }
  std::string sign(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char s[64];
    std::size_t n = sizeof s;
    // Ed25519 does its own hashing, so the digest argument must be null, and OpenSSL signs the
    // message in a single call without update steps.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), s, &n, reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()),
              1);
    return base64_encode(s, n);
  }
};

// The only platform entry is linux-x86_64, so tests that expect an offer from this manifest hold
// on that platform.
std::string manifest(const std::string& version, const std::string& url, const std::string& sig) {
  return dump_compact(json{{"version", version},
                           {"notes", "Corrections"},
                           {"pub_date", "2025-03-01T10:00:00Z"},
                           {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", sig}}}}}});
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, and the removal clears what
    // an earlier one with the same id left. The folder is only named here, not created.
    dir_ = fs::temp_directory_path() / ("zelvio-updater-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    package_ = std::string(100000, 'z') + "paquet";
    server_.serve("/pkg/zelvio-2.0.0.tar.gz", package_);
  }
  void TearDown() override {
    ::unsetenv("ZELVIO_UPDATE_ENDPOINT");
    ::unsetenv("ZELVIO_UPDATE_PUBKEY");
    fs::remove_all(dir_);
  }
  // Builds the offer without a manifest, so a download test can pair the served package with
  // whatever signature it likes.
  Update offered(const std::string& sig) const {
    return Update{"2.0.0", {}, {}, server_.url("/pkg/zelvio-2.0.0.tar.gz"), sig};
  }
  std::size_t files_in(const fs::path& d) const {
    // A refused download need not have created the folder. A missing one counts as empty, where
    // directory_iterator would throw.
    if (!fs::exists(d)) return 0;
    return std::size_t(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }

  LoopbackServer server_;
  KeyPair keys_;
  fs::path dir_;
  std::string package_;
};

TEST(UpdaterVersions, ComparesAsSemanticVersions) {
  // want is 1 if a is the newer, -1 if b is, and 0 if they rank the same. The rows cover numeric
  // order (1.10.0 above 1.9.9, alpha.10 above alpha.2), a release above its own pre-release, a
  // number below a word, build metadata that does not count, and a number too large for 64 bits.
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {
      {"1.2.4", "1.2.3", 1},
      {"1.10.0", "1.9.9", 1},
      {"2.0.0", "2.0.0", 0},
      {"1.0.0", "1.0.0-rc.1", 1},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-1", "1.0.0-alpha", -1},
      {"1.0.0-beta", "1.0.0-alpha", 1},
      {"1.0.0+build.7", "1.0.0", 0},
      {"10000000000000000000000.0.0", "9.0.0", 1},
  };
  for (const auto& c : cases) {
    auto r = compare_versions(c.a, c.b);
    ASSERT_TRUE(r) << c.a << " " << r.error();
    EXPECT_EQ(*r, c.want) << c.a << " vs " << c.b;
  }
  // Exactly three numbers are required, with no prefix, no leading zero and no empty pre-release
  // part. The error quotes the text as it was given.
  for (const char* bad :
       {"", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-a..b", "1.2.x"}) {
    auto r = compare_versions(bad, "1.0.0");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "version invalide `" + std::string(bad) + "`");
  }
}

TEST_F(UpdaterTest, OffersOnlyANewerVersion) {
  server_.serve("/updates/latest.json", manifest("2.0.0", "http://x/p.tar.gz", "c2ln"));
  auto r = check(server_.url("/updates/latest.json"), "1.9.9");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(
      dump_compact((*r)->to_json()),
      R"({"version":"2.0.0","notes":"Corrections","date":"2025-03-01T10:00:00Z","url":"http://x/p.tar.gz"})");
  // check passes the signature on without verifying it; that is left to the download. The JSON
  // above leaves it out, so it is read from the field.
  EXPECT_EQ((*r)->signature, "c2ln");

  // The same version, a newer one installed, and the same with build metadata: each gives a
  // success holding no update, not an error.
  for (const char* current : {"2.0.0", "2.0.1", "2.0.0+local"}) {
    auto same = check(server_.url("/updates/latest.json"), current);
    ASSERT_TRUE(same) << same.error();
    EXPECT_FALSE(same->has_value()) << current;
  }
  // A newer release that ships nothing for this platform is not offered.
  server_.serve(
      "/updates/latest.json",
      R"({"version":"3.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})");
  auto other = check(server_.url("/updates/latest.json"), "1.0.0");
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(other->has_value());
}

TEST_F(UpdaterTest, DamagedManifestOrServerIsAnError) {
  // want may be just a part of the message, as it is searched for anywhere in it. The rows go from
  // cut-off JSON through a repeated field, fields missing at two depths, a wrong type and a bad
  // version to an HTTP error status.
  struct Case {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {200, "{\"version\":", "Manifeste de mise à jour invalide : "},
      {200, R"({"version":"2.0.0","version":"2.0.1","platforms":{}})", "duplicate field `version`"},
      {200, R"({"version":"2.0.0"})",
       "Manifeste de mise à jour invalide : missing field `platforms`"},
      {200, R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"u"}}})",
       "missing field `signature`"},
      {200, R"({"version":2,"platforms":{}})", "invalid type: integer `2`, expected a string"},
      {200, R"({"version":"deux","platforms":{}})", "version invalide `deux`"},
      {500, "oops", "Le serveur de mises à jour a répondu 500"},
  };
  for (const auto& c : cases) {
    server_.serve("/updates/latest.json", c.body, c.status);
    auto r = check(server_.url("/updates/latest.json"), "1.0.0");
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
  }
}

TEST_F(UpdaterTest, UnreachableEndpointIsAnError) {
  // Lets the system name a port that is free at this moment, where a fixed number might belong to
  // another program.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);  // nothing listens there any more
  auto r = check("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/updates/latest.json",
                 "1.0.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Impossible de joindre le serveur de mises à jour : ", 0), 0u)
      << r.error();
}

TEST_F(UpdaterTest, KeepsAPackageWhoseSignatureVerifies) {
  auto r = download_and_verify(offered(keys_.sign(package_)), keys_.public_b64(), dir_ / "updates");
  ASSERT_TRUE(r) << r.error();
  // The kept file bears the last part of the URL's path as its name.
  EXPECT_EQ(*r, dir_ / "updates" / "zelvio-2.0.0.tar.gz");
  std::ifstream in(*r, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), package_);
  // Neither a partial download nor any other file may stay beside the package.
  EXPECT_EQ(files_in(dir_ / "updates"), 1u);
}

TEST_F(UpdaterTest, RefusesABadSignatureAndKeepsNoFile) {
  KeyPair other;
  std::string tampered = package_;
  // One flipped bit is enough. The signature is made over this changed copy while the server sends
  // the original, so the key is right and only the content differs.
  tampered[10] ^= 1;
  // The first three rows are well formed and fail at the signature check. The last two fail on
  // form, with messages of their own: "abc" is 3 bytes where a signature has 64, and the last key
  // is not base64.
  struct Case {
    const char* what;
    std::string signature, pubkey, want;
  } cases[] = {
      {"tampered package", keys_.sign(tampered), keys_.public_b64(), "ne correspond pas"},
      {"another key", other.sign(package_), keys_.public_b64(), "ne correspond pas"},
      {"placeholder key", keys_.sign(package_), update_pubkey(), "ne correspond pas"},
      {"short signature", base64_encode("abc"), keys_.public_b64(),
       "Signature de la mise à jour invalide"},
      {"bad key", keys_.sign(package_), "pas une clé", "Clé publique de mise à jour invalide"},
  };
  for (const auto& c : cases) {
    auto r = download_and_verify(offered(c.signature), c.pubkey, dir_ / "updates");
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.want), std::string::npos) << c.what << ": " << r.error();
    // All rows share this folder, so a file left behind by one of them shows at once.
    EXPECT_EQ(files_in(dir_ / "updates"), 0u) << c.what;
  }
}

// The page's commands, with the endpoint and key of the environment and the cache folder of
// XDG_CACHE_HOME.
TEST_F(UpdaterTest, PluginChecksAndKeepsInTheCacheFolder) {
  // The manifest points to the package on this same server with a true signature, so the download
  // command can go all the way from manifest to kept file.
  server_.serve("/updates/latest.json",
                manifest("2.0.0", server_.url("/pkg/zelvio-2.0.0.tar.gz"), keys_.sign(package_)));
  ::setenv("ZELVIO_UPDATE_ENDPOINT", server_.url("/updates/latest.json").c_str(), 1);
  ::setenv("ZELVIO_UPDATE_PUBKEY", keys_.public_b64().c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
  Builder b;
  App app = b.app();
  Plugin p = updater_plugin();
  ASSERT_EQ(p.name, "updater");

  // The commands take the installed version from the app, so this value decides whether 2.0.0 is
  // an update.
  app.core()->info.version = "1.0.0";
  auto checked = p.commands.at("check")(app, json::object());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ((*checked)["version"], "2.0.0");
  // Gets the same empty object as check: the URL and the signature are not taken from the page's
  // arguments.
  auto path = p.commands.at("download")(app, json::object());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (dir_ / "cache" / kAppIdentifier / "updates" / "zelvio-2.0.0.tar.gz").string());
  EXPECT_TRUE(fs::is_regular_file(path->get<std::string>()));

  // With nothing newer both commands succeed with null, so a caller has to look for null before it
  // reads a version or a path.
  app.core()->info.version = "2.0.0";
  for (const char* cmd : {"check", "download"}) {
    auto none = p.commands.at(cmd)(app, json::object());
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->is_null()) << cmd;
  }
}

}  // namespace
}  // namespace zv::host
