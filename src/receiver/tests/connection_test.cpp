/*
 * Tests the client's side of the link to the practice's server: keeping pairings on disk, reading
 * certificates and answers, finding servers on the local network, choosing a route and wording
 * relay failures. The PairingStore tests work on real files in a scratch folder. The discovery
 * tests pass in interface lists and datagrams, and the route test replaces the clock, the probe,
 * the discovery and the relay with lambdas, so its outcome depends on no real network. Many
 * expected values are whole French messages, so rewording one in the client means changing it here
 * too.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "zelvio/core/json.h"
#include "zelvio/core/log.h"
#include "zelvio/core/log_capture.h"
#include "zelvio/receiver/api.h"
#include "zelvio/receiver/client.h"
#include "zelvio/receiver/discovery.h"
#include "zelvio/receiver/pairing_store.h"
#include "zelvio/receiver/remote.h"
#include "zelvio/receiver/route.h"

namespace zv::receiver {
namespace {

namespace fs = std::filesystem;

// A settings folder and a per-user data folder (for the seal key) of the test's own.
class PairingStore : public ::testing::Test {
 protected:
  // Both variables must be set before the first call into the store, as they lead it to this
  // test's folder instead of the machine's own. They stay set afterwards, and the next SetUp
  // points them elsewhere.
  void SetUp() override {
    static std::atomic<int> n{0};
    root = fs::temp_directory_path() /
           ("zv-pairing-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(root);
    fs::create_directories(root / "data");
    ::setenv("ProgramData", root.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    // SetUp does not create the zelvio folder: a save has to make it, while write() makes it for
    // itself.
    file = root / "zelvio" / "receiver_pairing.json";
  }
  void TearDown() override { fs::remove_all(root); }

  void write(const std::string& text) {
    fs::create_directories(file.parent_path());
    // Opening the stream truncates the file, so nothing of an earlier text is left; the temporary
    // closes at the end of the statement, before the store reads.
    std::ofstream(file) << text;
  }
  std::string read() {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The id and the token are the parts that vary between tests. The id is stored as given, blanks
  // included, so that the trimming done by the store can be seen.
  static ReceiverPairing pairing(const std::string& practitioner, const std::string& token) {
    ReceiverPairing p;
    p.address = "192.168.1.20:8787";
    p.certPem = "PEM";
    p.certFingerprint = std::string(64, 'a');
    p.token = token;
    p.posteId = "poste";
    p.practitionerId = practitioner;
    p.label = "Poste";
    p.pairedAt = "2025-01-01T00:00:00+00:00";
    return p;
  }
  // One stored record as raw JSON, without receiverId or remote. It serves both forms of the file:
  // placed under an id in "pairings", or alone as the whole text in the older form, where the id
  // comes from practitionerId.
  static std::string record(const std::string& token, const std::string& extra = "") {
    return R"({"address":"10.0.0.2:8787","certPem":"PEM","certFingerprint":"ff","token":")" +
           token + R"(","posteId":"p","practitionerId":"prat","label":"L","pairedAt":"t")" + extra +
           "}";
  }

  fs::path root, file;
};

TEST_F(PairingStore, SavesReplacesLooksUpAndRemoves) {
  // An id made of blanks is empty once trimmed. The save must fail before it touches the disk,
  // hence the check that no file exists.
  EXPECT_EQ(save_pairing(pairing("   ", "t")).error(),
            "appairage sans praticien : enregistrement refusé");
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(save_pairing(pairing(" prat-1 ", "jeton-1")));
  ASSERT_TRUE(save_pairing(pairing("prat-2", "jeton-2")));
  // " prat-1 " and "prat-1" trim to the same key, so this third save replaces the first: two
  // pairings remain and the token is jeton-3.
  ASSERT_TRUE(save_pairing(pairing("prat-1", "jeton-3")));
  auto map = load_pairings();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(pairing_for_practitioner("prat-1").token, "jeton-3");
  EXPECT_EQ(pairing_for_practitioner("\tprat-2 ").token, "jeton-2");
  // An unknown id is no error: the lookup returns an empty pairing, so callers have to ask
  // usable() before they use it.
  EXPECT_FALSE(pairing_for_practitioner("personne").usable());
  EXPECT_EQ(pairing_for_practitioner("personne").practitionerId, "");

  const std::string text = read();
  EXPECT_EQ(text.find("jeton-"), std::string::npos) << "tokens are sealed on disk";
  EXPECT_NE(text.find("\"token\": \"zvprot:"), std::string::npos);
  EXPECT_NE(text.find("\n  \"pairings\": {"), std::string::npos) << "two-space indentation";
  EXPECT_NE(text.back(), '\n');
  // The file holds access tokens, so other users of the machine must not be able to read it.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_read, fs::perms::none);

  ASSERT_TRUE(remove_pairing("nobody"));
  EXPECT_EQ(read(), text) << "removing an unknown id writes nothing";
  ASSERT_TRUE(remove_pairing("prat-2"));
  EXPECT_EQ(load_pairings().size(), 1u);
  ASSERT_TRUE(forget_pairing(" prat-1"));
  EXPECT_FALSE(fs::exists(file)) << "the last removal deletes the file";
  // Forgetting succeeds even when the file is already gone, so it can be repeated without harm.
  EXPECT_TRUE(forget_pairing("prat-1"));
}

// A file that is damaged or of the wrong shape gives no pairings at all instead of an error or a
// partial list. One record without its text keys is enough, and so is text after the closing
// brace. In the older form an empty token means that nothing was paired, so that file counts zero.
TEST_F(PairingStore, ReadsOnlyWholeFilesOfEitherForm) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t pairings;
  } cases[] = {
      {"current form", R"({"pairings":{"prat":)" + record("zvprot:x") + "}}", 1},
      {"empty pairings", R"({"pairings":{}})", 0},
      {"no pairings key", R"({"autre":1})", 0},
      {"pairings is an array", R"({"pairings":[]})", 0},
      {"record lacks a text key", R"({"pairings":{"prat":{"address":"a"}}})", 0},
      {"text after the brace", R"({"pairings":{"prat":)" + record("zvprot:x") + "}} x", 0},
      {"older form", record("clair"), 1},
      {"older form, empty token", record(""), 0},
      {"not JSON", "{", 0},
  };
  for (const auto& c : cases) {
    // The whole file is replaced for each case, whatever the load before did to it.
    write(c.text);
    EXPECT_EQ(load_pairings().size(), c.pairings) << c.what;
  }
}

TEST_F(PairingStore, SealsClearTokensAndKeepsUnopenableOnes) {
  // Older form, a token in the clear, no receiverId nor remote.
  write(record("jeton-en-clair"));
  // This lookup does more than read: it also rewrites the file in the current form with the token
  // sealed. The read of the file below therefore has to come after it.
  auto p = pairing_for_practitioner("prat");
  EXPECT_EQ(p.token, "jeton-en-clair");
  EXPECT_FALSE(p.receiverId);
  EXPECT_FALSE(p.remote);
  std::string text = read();
  EXPECT_EQ(text.find("jeton-en-clair"), std::string::npos);
  auto doc = parse_json(text);
  ASSERT_TRUE(doc);
  // The keys the old record lacked are now written out, with null and false as their values.
  EXPECT_TRUE((*doc)["pairings"]["prat"]["receiverId"].is_null());
  EXPECT_EQ((*doc)["pairings"]["prat"]["remote"], false);
  // Proves that the sealed token can be opened again, since the clear one is no longer on disk.
  EXPECT_EQ(pairing_for_practitioner("prat").token, "jeton-en-clair");

  // A token sealed by another user's key reads as empty and survives a rewrite unchanged.
  const std::string foreign = "zvprot:AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
  write(R"({"pairings":{"prat":)" + record(foreign) + "}}");
  EXPECT_EQ(pairing_for_practitioner("prat").token, "");
  EXPECT_FALSE(pairing_for_practitioner("prat").usable());
  // Saving another practitioner rewrites the whole file. If the store wrote back the empty token
  // it handed out for prat, the sealed one would be lost for the user who can open it.
  ASSERT_TRUE(save_pairing(pairing("autre", "t")));
  doc = parse_json(read());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["pairings"]["prat"]["token"], foreign);
}

// The expected digest is the SHA-256 of the three decoded bytes. CRLF and LF texts must agree, so
// armour and line ends stay out of the digest.
TEST(Fingerprints, PemDigestHumanFormAndErrorChain) {
  // The DER bytes "abc" in Base64, with CRLF line ends and armour lines.
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(
      *fingerprint_from_pem("-----BEGIN CERTIFICATE-----\r\nYWJj\r\n-----END CERTIFICATE-----\r\n"),
      digest);
  EXPECT_EQ(*fingerprint_from_pem("-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n"),
            digest);
  // Three Base64 characters without padding do not decode. Just the start of the message is
  // compared, as the rest is the decoder's own wording.
  EXPECT_EQ(
      fingerprint_from_pem("-----BEGIN-----\nYWJ\n").error().rfind("certificat illisible : ", 0),
      0u);

  const std::string human = human_fingerprint(digest);
  // 64 digits in groups of four make 16 groups with 15 spaces between them: 64 + 15 = 79. A short
  // last group is kept, and no space ends the text.
  EXPECT_EQ(human.size(), 79u);
  EXPECT_EQ(human.substr(0, 10), "BA78 16BF ");
  EXPECT_EQ(human_fingerprint("abcde"), "ABCD E");
  EXPECT_EQ(human_fingerprint(""), "");

  // A cause whose text was already shown is left out, even when another one stands between: of the
  // four causes, "cause" and "cause 2" remain after the head.
  EXPECT_EQ(describe_error_chain({"échec", {"échec", "cause", "échec", "cause 2"}}),
            "échec — cause — cause 2");

  // A malformed fingerprint has to stop the client from being built, since the certificate could
  // not be checked against it.
  for (const char* fp : {"", "abc", "aa:bb"}) {
    EXPECT_EQ(receiver_http_client(fp, std::nullopt).error(),
              "Empreinte du serveur invalide — appairage à refaire.");
  }
  EXPECT_EQ(debug_text(Empreinte{"ab"}), "Empreinte(ab)");
  // The result is dereferenced unchecked, so the three parts must stay valid ones. The debug text
  // of a code shows none of its characters, while that of a fingerprint shows its value.
  auto code = sync_proto::validate_envoi_code_parts("ABCDE", "FGHJKLMNPQRS", "TUVWXYZ2");
  EXPECT_EQ(debug_text(*code), "Code(…)");
}

// An error status gives the "error" text of a JSON body, or the first 200 characters of any other
// body. A success status can still become an error when the record does not parse: a missing or a
// repeated field is refused, an unknown one is ignored.
TEST(ReadServerJson, TurnsAnswersIntoRecordsOrMessages) {
  struct Case {
    long status;
    std::string type, body, text;
  } cases[] = {
      {403, "application/json", R"({"error":"refusé"})", "refusé (HTTP 403)"},
      {502, "text/html", std::string(300, 'h'), std::string(200, 'h') + " (HTTP 502)"},
      {500, "text/html", std::string(150, 'x') + std::string(100, '\xc3'), ""},
      {200, "application/json", R"({"pem":"p"})",
       "réponse inattendue du serveur : missing field `fingerprint` (HTTP 200)"},
      {200, "application/json", R"({"pem":"p","fingerprint":"f","pem":"q"})",
       "réponse inattendue du serveur : duplicate field `pem` (HTTP 200)"},
      {200, "application/json", R"({"pem":"p","fingerprint":"f","autre":1})", ""},
  };
  for (const auto& c : cases) {
    auto r = read_server_json<CertResponse>({c.status, c.type, c.body, 1});
    // This case leaves text empty as the successful ones do, so it must be handled before the test
    // for an empty text below.
    if (c.status == 500) {
      // 200 characters, not bytes: the invalid bytes count as one replacement each.
      auto* e = std::get_if<ServerAnswerError>(&r);
      ASSERT_TRUE(e);
      // 150 letters leave room for 50 replacement characters of three bytes each: 150 + 150 = 300
      // bytes. The status suffix is not counted, as text() adds it and message does not hold it.
      EXPECT_EQ(e->message.size(), 150u + 50u * 3u);
      continue;
    }
    if (c.text.empty()) {
      EXPECT_TRUE(std::holds_alternative<CertResponse>(r)) << c.body;
    } else {
      ASSERT_TRUE(std::holds_alternative<ServerAnswerError>(r)) << c.body;
      EXPECT_EQ(std::get<ServerAnswerError>(r).text(), c.text);
    }
  }
  // The charset of the Content-Type decodes the body.
  EXPECT_EQ(decoded_body({200, "text/plain; charset=ISO-8859-1", "caf\xe9", 1}), "café");
}

// encode() is compared as exact text, so the order of the keys and the nulls for unset fields are
// part of what is checked.
TEST(DiscoveryMsg, ProbeAndAnnounces) {
  EXPECT_EQ(DiscoveryMsg::probe().encode(),
            R"({"proto":"zelvio-receiver-discovery","v":1,"type":"probe","port":null,)"
            R"("cabinet_id":null,"receiver_version":null,"protocol_version":null,"label":null})");
  struct Case {
    const char* datagram;
    bool reads;
  } cases[] = {
      {R"({"proto":"zelvio-receiver-discovery","v":7,"type":"announce","port":8787})", true},
      {R"({"proto":"p","v":1,"type":"t","port":null,"extra":[1]}  )", true},
      {R"({"proto":"p","v":300,"type":"t"})", false},
      {R"({"proto":"p","v":1,"type":"t","port":65536})", false},
      {R"({"proto":"p","v":1,"type":"t","port":-1})", false},
      {R"({"proto":"p","v":1.5,"type":"t"})", false},
      {R"({"proto":"p","v":1,"type":"t","type":"u"})", false},
      {R"({"v":1,"type":"t"})", false},
      {R"({"proto":"p","v":1,"type":"t"} x)", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DiscoveryMsg::decode(c.datagram).ok(), c.reads) << c.datagram;
  auto m = DiscoveryMsg::decode(
      R"({"proto":"zelvio-receiver-discovery","v":1,"type":"announce","port":9,"label":"","cabinet_id":"c","protocol_version":2})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->port, 9);
  // An empty label is kept as an empty text and not turned into an absent one.
  EXPECT_EQ(m->label, "");
  EXPECT_EQ(m->protocol_version, 2u);
}

// Builds an interface as the system would report it. The parsed addresses are dereferenced
// unchecked, so callers must pass valid IPv4 text. Without bcast the broadcast stays unset, which
// makes the code under test work it out from address and mask.
identity::InterfaceAddress v4(const char* name, const char* addr, const char* mask,
                              const char* bcast = nullptr) {
  identity::InterfaceAddress ia;
  ia.name = name;
  ia.address = *identity::parse_ipv4(addr);
  ia.netmask = *identity::parse_ipv4(mask);
  if (bcast) ia.broadcast = *identity::parse_ipv4(bcast);
  return ia;
}

TEST(DiscoveryTargets, BroadcastDestinations) {
  EXPECT_EQ(broadcast_targets_of(fail("x"), 9003), (std::vector<UdpTarget>{{0xFFFFFFFFu, 9003}}));
  std::vector<identity::InterfaceAddress> list{
      v4("lo", "127.0.0.1", "255.0.0.0"),
      v4("eth0", "192.168.1.20", "255.255.255.0", "192.168.1.255"),
      v4("eth1", "192.168.1.21", "255.255.255.0"), v4("wg0", "10.8.0.3", "255.255.0.0")};
  // An IPv6 entry must add no target.
  identity::InterfaceAddress six;
  six.is_ipv4 = false;
  list.push_back(six);
  auto t = broadcast_targets_of(list, 9003);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(identity::ipv4_text(t[1].address),
            "192.168.1.255");  // reported once for two interfaces
  EXPECT_EQ(identity::ipv4_text(t[2].address),
            "10.8.255.255");  // host bits set when none is reported
}

TEST(DiscoveryTargets, ScanCandidates) {
  // Must exist before the scan runs, as the reasons for skipping an interface are checked through
  // the log.
  log::LogCapture capture;
  // Of the seven interfaces just eth0 yields addresses: a /24 has 256 - 2 = 254 hosts, the
  // interface's own .20 among them. The /31 is logged as scanned but adds nothing, having no
  // address between its first and its last. The /16 is refused for its size, 65536 - 2 = 65534
  // hosts.
  auto one = scan_candidates_of(std::vector<identity::InterfaceAddress>{
      v4("eth0", "192.168.1.20", "255.255.255.0"),
      v4("VMware Network Adapter", "192.168.50.1", "255.255.255.0"),
      v4("wide", "10.0.0.5", "255.255.0.0"), v4("p2p", "10.1.1.0", "255.255.255.254"),
      v4("host", "10.2.2.2", "255.255.255.255"), v4("auto", "169.254.10.20", "255.255.0.0"),
      v4("lo", "127.0.0.1", "255.0.0.0")});
  ASSERT_EQ(one.size(), 254u);
  EXPECT_EQ(identity::ipv4_text(one.front()), "192.168.1.1");
  EXPECT_EQ(identity::ipv4_text(one.back()), "192.168.1.254");
  const std::string text = capture.all();
  EXPECT_NE(text.find("[Receiver] interface wide (10.0.0.5/16) non balayée : sous-réseau trop "
                      "vaste (65534 hôtes)."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[Receiver] balayage de 10.1.1.0/31 via p2p"), std::string::npos);
  EXPECT_NE(text.find("[Receiver] interface auto ignorée (sans réseau : 169.254.10.20)"),
            std::string::npos);
  EXPECT_NE(text.find("interface VMware Network Adapter ignorée (adaptateur virtuel)"),
            std::string::npos);
  EXPECT_EQ(text.find("via host"), std::string::npos) << "a /32 is skipped without a line";

  std::vector<identity::InterfaceAddress> five;
  for (int i = 0; i < 5; ++i)
    five.push_back(
        v4("eth", ("192.168." + std::to_string(10 + i) + ".1").c_str(), "255.255.255.0"));
  auto many = scan_candidates_of(five);
  ASSERT_EQ(many.size(), 1024u);
  EXPECT_EQ(identity::ipv4_text(many.back()), "192.168.14.8");
  EXPECT_NE(capture.all().find("1270 adresses candidates, balayage limité aux 1024 premières"),
            std::string::npos);
}

TEST(DiscoveryMerge, OneRecordPerCertificatePreferringTheDefaultRoute) {
  // All records have the same label, so nothing but the fingerprint can tell that two addresses
  // are one server.
  auto rec = [](const char* a) { return DiscoveredReceiver{a, "Serveur cabinet", {}, {}, {}}; };
  const std::map<std::string, std::string> fps{{"10.8.0.3:8787", "A"},
                                               {"192.168.1.20:8787", "A"},
                                               {"192.168.1.9:8787", "B"},
                                               {"10.9.0.1:8787", "B"}};
  auto fp = [&](const std::string& a) -> std::optional<std::string> {
    auto it = fps.find(a);
    if (it == fps.end()) return std::nullopt;
    return it->second;
  };
  const auto route =
      std::make_pair(*identity::parse_ipv4("192.168.1.50"), *identity::parse_ipv4("255.255.255.0"));
  auto merged =
      merge_same_servers({rec("10.8.0.3:8787"), rec("192.168.1.20:8787"), rec("192.168.1.10:8787"),
                          rec("10.9.0.1:8787"), rec("192.168.1.9:8787")},
                         fp, route);
  std::vector<std::string> got;
  for (auto& r : merged) got.push_back(r.address);
  // Byte order; the unverified record is kept; of each certificate's addresses the one in the
  // default route's network stays, whichever came first.
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.10:8787", "192.168.1.20:8787",
                                           "192.168.1.9:8787"}));
  merged = merge_same_servers({rec("10.9.0.1:8787"), rec("192.168.1.9:8787")}, fp, std::nullopt);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].address, "10.9.0.1:8787") << "without a default route the first stays";
}

// One scenario told in sequence: each step relies on the cache entry, the clock and the counters
// the steps before it left, so the steps cannot be reordered. The lambdas capture by reference,
// which lets the test change what answers between two calls.
TEST(Route, CacheLanDiscoveryAndRelayInOrder) {
  // The cache reads this variable as its clock, so adding to it ages the entries without any
  // waiting.
  auto now = std::chrono::steady_clock::now();
  RouteCache cache([&] { return now; });
  ReceiverPairing p;
  p.address = "10.0.0.2:8787";
  p.certFingerprint = std::string(64, 'c');
  p.token = "t";
  // Grows over the whole test and is never cleared, so the checks compare totals and not the
  // probes of one call.
  std::vector<std::string> probed;
  std::set<std::string> up{"10.0.0.2:8787"};
  std::vector<DiscoveredReceiver> found;
  // Counted on entry, so a call that ends in an error counts as well.
  int relays = 0;
  RouteDeps deps{[&](const ReceiverPairing&, const std::string& a) {
                   probed.push_back(a);
                   return up.count(a) > 0;
                 },
                 [&] { return found; },
                 [&](const RelayParams& r) -> Result<std::string> {
                   ++relays;
                   if (r.relay_url == "bad") return fail("Adresse du relais invalide.");
                   return std::string("127.0.0.1:5000");
                 }};

  auto r = resolve_route(p, std::nullopt, cache, deps);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->via, ReceiverRoute::Lan);
  EXPECT_EQ(probed.size(), 1u);

  // Within 300 s nothing is probed, even if the server has gone.
  up.clear();
  // One tenth of a second short of the limit. With the next step of 100 ms the age is exactly 300
  // s, which shows that the limit itself already counts as expired.
  now += std::chrono::milliseconds(299'900);
  ASSERT_TRUE(resolve_route(p, std::nullopt, cache, deps));
  EXPECT_EQ(probed.size(), 1u);
  now += std::chrono::milliseconds(100);
  // 300 s: the entry is ignored; the stored address and the rediscovered one are probed.
  found = {{"10.0.0.2:8787", "x", {}, {}, {}}, {"10.0.0.7:8787", "x", {}, {}, {}}};
  up = {"10.0.0.7:8787"};
  r = resolve_route(p, std::nullopt, cache, deps);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pairing.address, "10.0.0.7:8787");
  // Set apart from the pairing so that the caller can learn that the stored address is out of
  // date.
  EXPECT_EQ(r->rediscovered_address, "10.0.0.7:8787");
  EXPECT_EQ(probed, (std::vector<std::string>{"10.0.0.2:8787", "10.0.0.2:8787", "10.0.0.7:8787"}));

  // Nothing answers: the relay, with the pairing's receiver id before the argument's.
  cache.forget(p.certFingerprint);
  up.clear();
  EXPECT_EQ(resolve_route(p, std::nullopt, cache, deps).error(),
            "Serveur du cabinet injoignable. Vos données restent sur ce poste et repartiront au "
            "retour du serveur.");
  RemoteParams remote{"wss://relais", std::nullopt, "tok"};
  EXPECT_FALSE(relay_params(remote, p)) << "no receiver id anywhere";
  p.receiverId = "from-pairing";
  remote.receiverId = "from-remote";
  EXPECT_EQ(relay_params(remote, p)->receiver_id, "from-pairing");
  r = resolve_route(p, remote, cache, deps);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->via, ReceiverRoute::Relay);
  // The address is now the local end of the relay's tunnel, while the token stays that of the
  // pairing, so callers use the result as they would a direct one.
  EXPECT_EQ(r->pairing.address, "127.0.0.1:5000");
  EXPECT_EQ(r->pairing.token, "t");

  // A valid relay entry is ensured again; without relay parameters it is passed over.
  const auto probes = probed.size();
  ASSERT_TRUE(resolve_route(p, remote, cache, deps));
  EXPECT_EQ(probed.size(), probes);
  EXPECT_EQ(relays, 2);
  remote.relayUrl = "bad";
  // An error of the relay step reaches the caller unchanged instead of being replaced by the
  // general "injoignable" message.
  EXPECT_EQ(resolve_route(p, remote, cache, deps).error(), "Adresse du relais invalide.");
  // With no stored address and no relay parameters there is nothing local to fall back on, so the
  // message speaks of outside access.
  p.address.clear();
  EXPECT_EQ(
      resolve_route(p, std::nullopt, cache, deps).error(),
      "Serveur du cabinet injoignable : l'accès extérieur n'est pas disponible pour ce poste.");
  EXPECT_FALSE(explain_route_failure(p, ReceiverRoute::Lan));
}

// Parameters can come as an object or as an array in field order. In an object, unknown keys are
// ignored and a null receiverId is left unset, but a missing token is refused; an array has to
// hold all three values.
TEST(Remote, ParamsAndRelayMessages) {
  auto obj = RemoteParams::from_json(
      json::parse(R"({"relayUrl":"wss://r","receiverId":null,"token":"t","x":1})"));
  ASSERT_TRUE(obj);
  EXPECT_FALSE(obj->receiverId);
  auto arr = RemoteParams::from_json(json::parse(R"(["wss://r","id","t"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->receiverId, "id");
  EXPECT_FALSE(RemoteParams::from_json(json::parse(R"(["wss://r","id"])")));
  EXPECT_FALSE(RemoteParams::from_json(json::parse(R"({"relayUrl":"wss://r"})")));
  EXPECT_EQ(RemotePairParams::from_json(json::parse(R"(["r"])"))->receiverId, "r");

  using namespace tunnel;
  // An idle or open tunnel has nothing to explain. Known refusal codes have their own sentence and
  // are matched exactly: "Invalid_Token" differs from "invalid_token" in case alone and falls
  // through to the general text, which quotes the code. The two share status 403, so the code
  // decides and not the number.
  struct Case {
    TunnelStatus status;
    std::optional<std::string> text;
  } cases[] = {
      {Idle{}, std::nullopt},
      {Open{}, std::nullopt},
      {Failed{"délai dépassé"}, "Relais Zelvio injoignable (connexion Internet ?) — délai dépassé"},
      {Refused{"invalid_token", 403}, "Session expirée : reconnectez-vous à Zelvio."},
      {Refused{"receiver_offline", 503},
       "Le serveur du cabinet ne répond pas au relais (éteint, ou le cabinet n'a plus Internet). "
       "Vos données restent sur ce poste et se synchroniseront à son retour."},
      {Refused{"too_many_sessions", 429},
       "Trop de connexions simultanées depuis ce poste. Réessayez dans un instant."},
      {Refused{"Invalid_Token", 403}, "Accès extérieur refusé (Invalid_Token)."},
      {Refused{"http_502", 502}, "Accès extérieur refusé (http_502)."},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_close_message(c.status), c.text);
}

}  // namespace
}  // namespace zv::receiver
