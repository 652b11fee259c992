#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "zelvio/core/log_capture.h"
#include "zelvio/receiver/client.h"
#include "zelvio/sync_proto/codes.h"
#include "zelvio/testing/stand_in.h"

namespace zv::receiver {
namespace {

using zv::testing::e2e_script;
using zv::testing::StandIn;

StandIn practice(const char* variant) {
  return StandIn({"/usr/bin/python3", e2e_script("practice_stand_in.py"), variant});
}

// A client that could not be built becomes an HttpError too, so a test looks in one place for both
// kinds of failure.
std::variant<HttpResponse, HttpError> healthz(const Result<HttpClient>& client, int port) {
  if (!client) return HttpError{client.error(), {}};
  return client->send(http_get("https://127.0.0.1:" + std::to_string(port) + "/healthz"));
}

// Spells the fingerprint another way, "ab1" becoming "  AB1\t", to show that letter case and
// surrounding blanks do not change the pin.
std::string upper_spaced(std::string fp) {
  for (char& c : fp) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "  " + fp + "\t";
}

TEST(PinnedClient, AcceptsOnlyThePinnedCertificate) {
  StandIn normal = practice("normal");
  StandIn other = practice("second");
  ASSERT_GT(normal.port(), 0);
  const std::string fp = normal.facts["fingerprint"];

  auto ok = healthz(receiver_http_client(upper_spaced(fp), std::nullopt), normal.port());
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(ok))
      << describe_error_chain(std::get<HttpError>(ok));
  EXPECT_EQ(std::get<HttpResponse>(ok).status, 200);

  // One character short, one too many, and the right length with a letter that is not hexadecimal:
  // each fails when the client is built, before any connection.
  for (const std::string& bad : {fp.substr(1), fp + "a", "g" + fp.substr(1)}) {
    EXPECT_EQ(receiver_http_client(bad, std::nullopt).error(),
              "Empreinte du serveur invalide — appairage à refaire.");
  }
  std::string colons;
  for (std::size_t i = 0; i < fp.size(); i += 2) colons += (i ? ":" : "") + fp.substr(i, 2);
  EXPECT_FALSE(receiver_http_client(colons, std::nullopt));

  // Must exist before the request, or the refusal's log line would not be counted. That line shows
  // the first 16 characters of the presented fingerprint, then of the pinned one.
  log::LogCapture capture;
  auto refused =
      healthz(receiver_http_client(other.facts["fingerprint"].get<std::string>(), std::nullopt),
              normal.port());
  ASSERT_TRUE(std::holds_alternative<HttpError>(refused));
  const std::string chain = describe_error_chain(std::get<HttpError>(refused));
  EXPECT_NE(chain.find("l'empreinte du serveur ne correspond pas à celle vérifiée à l'appairage"),
            std::string::npos)
      << chain;
  EXPECT_EQ(capture.count("[Receiver] empreinte présentée " + fp.substr(0, 16) +
                          " ≠ empreinte épinglée " +
                          other.facts["fingerprint"].get<std::string>().substr(0, 16)),
            1);
}

TEST(PinnedClient, IgnoresDatesAndNamesButNotTheTlsVersion) {
  // With a matching pin, an expired certificate or one made for another host is still accepted.
  for (const char* variant : {"expired", "other-host"}) {
    StandIn s = practice(variant);
    auto r = healthz(receiver_http_client(s.facts["fingerprint"].get<std::string>(), std::nullopt),
                     s.port());
    EXPECT_TRUE(std::holds_alternative<HttpResponse>(r)) << variant;
  }
  // The pin is this server's own, so the failure cannot come from the fingerprint.
  StandIn old = practice("tls12");
  auto r = healthz(receiver_http_client(old.facts["fingerprint"].get<std::string>(), std::nullopt),
                   old.port());
  EXPECT_TRUE(std::holds_alternative<HttpError>(r)) << "TLS 1.2 is not offered";
  // The inspection client takes any certificate.
  auto any = healthz(inspection_http_client(), old.port());
  // An answer from the same server also shows that the refusal above was not a server that had
  // failed to start.
  EXPECT_TRUE(std::holds_alternative<HttpResponse>(any));
}

TEST(PinnedClient, CodePinningFollowsTheCodesCheckValue) {
  StandIn s = practice("normal");
  const std::string fp = s.facts["fingerprint"];
  const std::string secret = "FGHJKLMNPQRS";
  // The check value is computed from the secret and the fingerprint together, so the code ties the
  // client to this certificate without handing it the fingerprint.
  auto good = sync_proto::validate_envoi_code_parts("ABCDE", secret,
                                                    *sync_proto::envoi_check_value(secret, fp));
  auto r = healthz(build_pinned_http_client(*good, std::nullopt), s.port());
  EXPECT_TRUE(std::holds_alternative<HttpResponse>(r));

  log::LogCapture capture;
  // This code is well formed and passes validation; its check value was made for another
  // fingerprint, so it fails only once the server shows its certificate.
  auto wrong = sync_proto::validate_envoi_code_parts(
      "ABCDE", secret, *sync_proto::envoi_check_value(secret, std::string(64, '0')));
  r = healthz(build_pinned_http_client(*wrong, std::nullopt), s.port());
  ASSERT_TRUE(std::holds_alternative<HttpError>(r));
  EXPECT_NE(describe_error_chain(std::get<HttpError>(r))
                .find("le certificat du serveur ne correspond pas au code d'envoi"),
            std::string::npos);
  EXPECT_EQ(capture.count("[Envoi] certificat " + fp.substr(0, 16) +
                          " refusé : il ne correspond pas au code"),
            1);
}

// The port field stays zero, which asks the system to pick a free port; getsockname then writes
// the chosen one into the same struct, in network byte order.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

TEST(PinnedClient, NegotiatesHttp2WhenTheServerOffersIt) {
  // The stand-in's certificate, served over h2 by nghttpd.
  StandIn s = practice("normal");
  const std::string docs = ::testing::TempDir() + "zv-h2-docs";
  std::filesystem::create_directories(docs);
  { std::ofstream(docs + "/healthz") << "ok"; }
  const int port = free_port();
  // The shell prints the facts line itself, then runs nghttpd in the background with its output
  // discarded so that nothing follows that line. cat blocks until standard input closes, and only
  // then is the server killed.
  StandIn h2({"/bin/sh", "-c",
              "echo '{\"port\":" + std::to_string(port) +
                  "}'; exec /usr/sbin/nghttpd -a 127.0.0.1 -d " + docs + " " +
                  std::to_string(port) + " " + s.facts["key_file"].get<std::string>() + " " +
                  s.facts["cert_file"].get<std::string>() +
                  " >/dev/null 2>&1 & pid=$!; cat >/dev/null; kill $pid"});
  auto client = receiver_http_client(s.facts["fingerprint"].get<std::string>(), std::nullopt);
  std::variant<HttpResponse, HttpError> r = HttpError{};
  // At most 100 tries with 50 ms between them, about five seconds of waiting; the last error is
  // kept for the assertion's message.
  for (int i = 0; i < 100; ++i) {  // until nghttpd listens
    r = healthz(client, port);
    if (std::holds_alternative<HttpResponse>(r)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(r))
      << describe_error_chain(std::get<HttpError>(r));
  EXPECT_EQ(std::get<HttpResponse>(r).http_major, 2);
  EXPECT_EQ(std::get<HttpResponse>(r).body, "ok");
}

}  // namespace
}  // namespace zv::receiver
