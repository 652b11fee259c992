// The loopback client against a scripted raw server, and the bridge records' readers and
// writers.
#include "bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

namespace zv::vdds {
namespace {

// Accepts one connection, keeps the request it reads (the head, and the body its
// Content-Length announces), writes the scripted answer and closes, unless told to hold the
// connection until the client gives up.
class RawServer {
 public:
  RawServer(std::string answer, bool hold_open) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, and getsockname tells which after the
    // bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening starts before the constructor returns, so a client may connect at once; the
    // connection waits in the queue until the thread accepts it.
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread uses the object through this, so the server must stay where it is until the
    // destructor has joined the thread.
    thread_ = std::thread([this, answer = std::move(answer), hold_open] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // Total number of bytes to wait for, unknown until the end of the head has been seen.
      size_t want = std::string::npos;
      while (want == std::string::npos || got.size() < want) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // A client that closes early or an error ends the reading, and the test gets what came so
        // far.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        const size_t end = got.find("\r\n\r\n");
        // Goes on reading while the head is incomplete, and skips the search below once the total
        // is known.
        if (end == std::string::npos || want != std::string::npos) continue;
        const size_t cl = got.find("Content-Length: ");
        // A missing header gives npos, which is not below end, so the body counts as empty; a
        // match inside the body is ignored in the same way. The 16 is the length of
        // "Content-Length: ", and stoul stops at the line end.
        want = end + 4 + (cl < end ? std::stoul(got.substr(cl + 16)) : 0);
      }
      // Handed over before the answer goes out, so request() does not have to wait for a
      // connection that is held open.
      request_.set_value(got);
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (hold_open) {
        // Until the client closes its end after its read time-out.
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    });
  }
  ~RawServer() {
    // Joining comes first because the thread still uses the listening socket and the promise. It
    // waits until a client has connected, so a test that creates a server must also send it a
    // request.
    thread_.join();
    ::close(fd_);
  }
  // The token has to match the x-zelvio-token line in the expected heads below.
  BridgeInfo info() const { return {port_, "t0k"}; }
  // Blocks until the thread has read the request. It can be called once per server, because a
  // second get_future throws.
  std::string request() { return request_.get_future().get(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::promise<std::string> request_;
};

// One exchange: the raw bytes the server sends and what the client must make of them. An empty
// error marks a row that must succeed with status 200 and the given body.
struct AnswerCase {
  const char* name;
  std::string raw;
  bool hold_open;
  std::string body;   // expected body, when the exchange succeeds
  std::string error;  // expected failure text (a prefix for the system's own wording)
};

TEST(BridgeClient, ReadsScriptedAnswers) {
  // Content-Length only ever shortens the body: 5 cuts "abcdefghijkl" to "abcde" but leaves "abc"
  // whole. The first such header decides even when it is unreadable, so "y" followed by "1" keeps
  // "ab". The status must fit 16 bits, and 65536 is the first value that does not. In the last row
  // the announced body arrives in full, yet the call must fail, which shows that the client reads
  // until the connection closes.
  const AnswerCase cases[] = {
      {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false, "",
       "réponse HTTP sans en-têtes"},
      {"short", "HTT", false, "", "réponse HTTP sans en-têtes"},
      {"status not a number", "HTTP/1.1 abc OK\r\n\r\n", false, "",
       "ligne de statut invalide : HTTP/1.1 abc OK"},
      {"status above u16", "HTTP/1.1 65536 OK\r\n\r\nx", false, "",
       "ligne de statut invalide : HTTP/1.1 65536 OK"},
      {"length in capitals cuts",
       "HTTP/1.1 200 OK\r\nX: a:b\r\n CONTENT-LENGTH :  5 \r\n\r\nabcdefghijkl", false, "abcde",
       ""},
      {"length above what came", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 5\r\n\r\nabc", false, "abc",
       ""},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nabcdef", false, "abcdef",
       ""},
      {"first length wins", "HTTP/1.1 200 OK\r\nContent-Length: y\r\nContent-Length: 1\r\n\r\nab",
       false, "ab", ""},
      {"chunks stay encoded",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", false,
       "2\r\nab\r\n0\r\n\r\n", ""},
      {"connection held open", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, "",
       "lecture : "},
  };
  for (const auto& c : cases) {
    // Each row needs its own server, since a server accepts a single connection.
    RawServer server(c.raw, c.hold_open);
    // The short time-out keeps the held-open row quick; the other rows end when the server closes.
    auto r = bridge_http_request(server.info(), "GET", "/health", std::nullopt,
                                 std::chrono::milliseconds(300));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r->status, 200) << c.name;
      EXPECT_EQ(r->body, c.body) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      // Only the start is compared, as the text after "lecture : " is the system's own.
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.name << ": " << r.error();
    }
    server.request();
  }
}

TEST(BridgeClient, SendsTheExactHeadAndBody) {
  // Without a body the head must carry neither Content-Type nor Content-Length, and the escaped
  // query must go out unchanged.
  RawServer get("HTTP/1.1 200 OK\r\n\r\n{}", false);
  ASSERT_TRUE(bridge_http_request(get.info(), "GET", "/vdds/media?a=%20", std::nullopt,
                                  std::chrono::seconds(5))
                  .ok());
  EXPECT_EQ(get.request(),
            "GET /vdds/media?a=%20 HTTP/1.1\r\nHost: 127.0.0.1\r\nx-zelvio-token: t0k\r\n"
            "Connection: close\r\nAccept: application/json\r\n\r\n");

  RawServer post("HTTP/1.1 200 OK\r\n\r\n{\"paths\":{},\"errors\":{}}", false);
  // The same id twice must be sent twice, and an absent pvs must appear as null instead of being
  // dropped.
  ExportRequest req{"/d", {"ZELVIO41", "ZELVIO41"}, std::nullopt};
  ASSERT_TRUE(post_export_request(post.info(), "/vdds/export", req, std::chrono::seconds(5)).ok());
  // Written out by hand, so a change in key order or spacing fails the test. The expected
  // Content-Length is taken from this text.
  const std::string body = R"({"dir":"/d","mmoids":["ZELVIO41","ZELVIO41"],"pvs":null})";
  EXPECT_EQ(post.request(),
            "POST /vdds/export HTTP/1.1\r\nHost: 127.0.0.1\r\nx-zelvio-token: t0k\r\n"
            "Connection: close\r\nAccept: application/json\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(BridgeClient, RouteCallsTellStatusAndUnreadableAnswers) {
  {
    // An empty body still leaves the separator, so the expected text ends in a blank.
    RawServer s("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", false);
    auto r = get_media_list(s.info(), "/vdds/media", std::chrono::seconds(5));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "HTTP 401 : ");
  }
  {
    // The body becomes part of the error with the blanks and the line break around it removed.
    RawServer s("HTTP/1.1 500 Internal\r\n\r\n  Catalogue non ouvert\n", false);
    auto r = get_media_list(s.info(), "/vdds/media", std::chrono::seconds(5));
    EXPECT_EQ(r.error(), "HTTP 500 : Catalogue non ouvert");
  }
  {
    // Column 14 is the closing brace, the point where the reader knows that items will not come.
    RawServer s("HTTP/1.1 200 OK\r\n\r\n{\"found\":true}", false);
    auto r = get_media_list(s.info(), "/vdds/media", std::chrono::seconds(5));
    EXPECT_EQ(r.error(), "réponse illisible : missing field `items` at line 1 column 14");
  }
  {
    // A status other than 200 is an error here even within the 2xx range, unlike an unreadable
    // body, which the next block expects to succeed.
    RawServer s("HTTP/1.1 204 No Content\r\n\r\n", false);
    auto r = check_bridge_health(s.info());
    EXPECT_EQ(r.error(), "health HTTP 204");
  }
  {
    RawServer s("HTTP/1.1 200 OK\r\n\r\nnot json", false);
    auto r = check_bridge_health(s.info());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);  // an unreadable health answer is an application without a catalogue
  }
}

TEST(BridgeClient, RefusedConnectionNamesThePort) {
  // A port bound but never listened on refuses connections.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  // The socket stays open during the call, so no other program can take the port and answer on it.
  auto r =
      bridge_http_request({port, "t"}, "GET", "/health", std::nullopt, std::chrono::seconds(1));
  ::close(fd);
  ASSERT_FALSE(r.ok());
  const std::string want = "connexion 127.0.0.1:" + std::to_string(port) + " : ";
  EXPECT_EQ(r.error().substr(0, want.size()), want);
  // Something must follow the prefix, namely the reason given by the system.
  EXPECT_GT(r.error().size(), want.size());
}

// A JSON text and the exact fault it must produce, position included.
struct RecordCase {
  const char* json;
  std::string fault;  // empty: reads
};

TEST(BridgeRecords, BridgeInfoFaults) {
  // The column is the position of the last byte read, counted from 1: in {"port":70000 the number
  // ends at byte 13. Unknown keys such as pid are ignored, and the record may also come as an
  // array with its fields in order, but then with exactly two elements. A byte order mark is not
  // skipped and fails at column 1.
  const RecordCase cases[] = {
      {R"({"port": 8080, "token": "ab", "pid": 12})", ""},
      {R"([8080, "ab"])", ""},
      {" {\"token\":\"a\",\"port\":1}\r\n", ""},
      {R"({"port":8080})", "missing field `token` at line 1 column 13"},
      {R"({})", "missing field `port` at line 1 column 2"},
      {R"({"port":70000,"token":"a"})",
       "invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {R"({"port":-1,"token":"a"})",
       "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"port":1.5,"token":"a"})",
       "invalid type: floating point `1.5`, expected u16 at line 1 column 11"},
      {R"({"port":1,"port":2,"token":"a"})", "duplicate field `port` at line 1 column 16"},
      {R"({"port":1,"token":null})", "invalid type: null, expected a string at line 1 column 22"},
      {"[8080]", "invalid length 1, expected struct BridgeInfo with 2 elements at line 1 column 6"},
      {R"([8080,"a",3])",
       "invalid length 3, expected struct BridgeInfo with 2 elements at line 1 column 11"},
      {"\"x\"", "invalid type: string \"x\", expected struct BridgeInfo at line 1 column 3"},
      {"{\"port\":1,\"token\":\"a\"}\n x", "trailing characters at line 2 column 2"},
      {"\xEF\xBB\xBF{\"port\":1,\"token\":\"a\"}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_bridge_info(c.json);
    if (c.fault.empty()) {
      EXPECT_TRUE(r.ok()) << c.json << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error(), c.fault) << c.json;
    }
  }
  auto ok = parse_bridge_info(R"({"token":"ab","port":8080})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->port, 8080);
  EXPECT_EQ(ok->token, "ab");
  // Text cut off after ten bytes. Only the position is checked, so the wording of the fault stays
  // free.
  const std::string cut = parse_bridge_info("{\"port\":1,").error();
  EXPECT_NE(cut.find(" at line 1 column 10"), std::string::npos) << cut;
}

TEST(BridgeRecords, HealthImportAndExport) {
  // An absent catalog_open reads as false, also in an empty array, but an explicit null is a fault
  // and not a third way to say false.
  EXPECT_FALSE(parse_health(R"({"ok":true})")->catalog_open);
  EXPECT_TRUE(parse_health(R"({"ok":true,"catalog_open":true})")->catalog_open);
  EXPECT_FALSE(parse_health("[]")->catalog_open);
  EXPECT_FALSE(parse_health(R"({"catalog_open":null})").ok());

  // patient_id is not part of the record and is passed over; the absent already and message take 0
  // and empty text.
  auto imp = parse_import_response(R"({"status":"imported","imported":2,"patient_id":null})");
  ASSERT_TRUE(imp.ok());
  EXPECT_EQ(imp->imported, 2u);
  EXPECT_EQ(imp->already, 0u);
  EXPECT_EQ(imp->message, "");
  // status has no default, unlike the counts and the message.
  EXPECT_EQ(parse_import_response(R"({"imported":2})").error(),
            "missing field `status` at line 1 column 14");

  auto exp = parse_export_response(R"({"paths":{"A":"/1","A":"/2"},"errors":{}})");
  ASSERT_TRUE(exp.ok());
  EXPECT_EQ(exp->paths.at("A"), "/2");  // a key met twice keeps its later value
  EXPECT_TRUE(exp->errors.empty());
  EXPECT_EQ(parse_export_response(R"({"paths":{}})").error(),
            "missing field `errors` at line 1 column 12");
  // A path must be a string; a number is not converted.
  EXPECT_FALSE(parse_export_response(R"({"paths":{"A":1},"errors":{}})").ok());
}

TEST(BridgeRecords, MediaResponse) {
  // The two items use both accepted forms. The first is an object with keys the record does not
  // hold, such as photoId and stepPosition, which are ignored. The second is an array read by
  // position, where index 3 is the thumbnail and index 5 the step name; it has six of the seven
  // elements, and the missing last one, the comment, becomes no value.
  auto r = parse_media_response(
      R"({"found":true,"patientId":"p","items":[)"
      R"({"mmoid":"ZELVIO41","photoId":"A","date":"20240105","time":"09:30","thumbnail":null,)"
      R"("sessionTitle":"S","stepName":null,"stepPosition":3,"comment":null,"placeholder":false},)"
      R"(["ZELVIO42","","","",null,"Face"]]})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->found);
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_FALSE(r->items[0].thumbnail.has_value());
  EXPECT_EQ(r->items[0].sessionTitle, "S");
  EXPECT_EQ(r->items[1].thumbnail, "");  // present, even when empty
  EXPECT_EQ(r->items[1].stepName, "Face");
  EXPECT_FALSE(r->items[1].comment.has_value());
  // warnings may be left out of the answer and then reads as an empty list.
  EXPECT_TRUE(r->warnings.empty());

  // Positions count from the start of the whole document, not of the item: the first item's
  // closing brace is byte 46. A null date is refused although an empty one is accepted, whereas
  // comment may be null but not a number. An array item with a single element is too short, since
  // only trailing optional fields can be left out.
  const RecordCase faults[] = {
      {R"({"found":true,"items":[{"mmoid":"Z","date":""}]})",
       "missing field `time` at line 1 column 46"},
      {R"({"found":true,"items":[{"mmoid":"Z","date":null,"time":""}]})",
       "invalid type: null, expected a string at line 1 column 47"},
      {R"({"found":true,"items":[{"mmoid":"Z","date":"","time":"","comment":3}]})",
       "invalid type: integer `3`, expected a string at line 1 column 67"},
      {R"({"found":true,"items":[],"warnings":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 38"},
      {R"([true])",
       "invalid length 1, expected struct MediaResponse with 3 elements at line 1 column 6"},
      {R"({"found":true,"items":[["Z"]]})",
       "invalid length 1, expected struct MediaItem with 7 elements at line 1 column 28"},
  };
  for (const auto& c : faults) EXPECT_EQ(parse_media_response(c.json).error(), c.fault) << c.json;
}

TEST(BridgeRecords, RequestBodiesAreCompactAndSorted) {
  EXPECT_EQ(export_request_json({"C:\\x", {"A"}, std::string("Cab\t\"1\"\x01")}),
            R"({"dir":"C:\\x","mmoids":["A"],"pvs":"Cab\t\"1\"\u0001"})");
  // The keys come out in alphabetical order. Empty strings are written rather than dropped, and a
  // file named twice stays in the list twice.
  EXPECT_EQ(
      import_request_json({"", "123", {"/i/romexis-a.tif", "/i/romexis-a.tif"}, ""}),
      R"({"birth":"","ext_id":"123","files":["/i/romexis-a.tif","/i/romexis-a.tif"],"romexis_id":""})");
}

}  // namespace
}  // namespace zv::vdds
