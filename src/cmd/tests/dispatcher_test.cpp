// The dispatcher against a real application handle: the table, the lookup, the registry, the
// argument and state readers, and the answer of every call on every path.
#include "zelvio/cmd/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "zelvio/host/builder.h"

// Counts the allocations of the current thread while `g_counting` is set; the lookup must not
// make any.
namespace {
// Being per thread, the flag and the counter are not disturbed by runtime threads that allocate at
// the same time, and need no lock.
thread_local bool g_counting = false;
thread_local std::size_t g_allocations = 0;

// malloc(0) may return null, which would look like exhausted memory, so an empty request asks for
// one byte.
void* counted_alloc(std::size_t n) {
  if (g_counting) ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* counted_alloc_aligned(std::size_t n, std::align_val_t a) {
  if (g_counting) ++g_allocations;
  void* p = nullptr;
  // posix_memalign() demands an alignment that is a multiple of the pointer size: with 8-byte
  // pointers, a request for 4 is raised to 8. Its memory is released with free(), as malloc()'s
  // is.
  std::size_t al = std::max(std::size_t(a), sizeof(void*));
  if (::posix_memalign(&p, al, n ? n : 1) != 0) throw std::bad_alloc();
  return p;
}
}  // namespace

// Kept out of line so that the compiler does not pair an inlined malloc() or free() with
// operator new or delete and warn about a mismatch.
[[gnu::noinline]] void* operator new(std::size_t n) { return counted_alloc(n); }
[[gnu::noinline]] void* operator new[](std::size_t n) { return counted_alloc(n); }
// The nothrow form reports failure by a null pointer. The exception must be caught here, because
// one leaving a noexcept function ends the program.
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
[[gnu::noinline]] void* operator new(std::size_t n, std::align_val_t a) {
  return counted_alloc_aligned(n, a);
}
[[gnu::noinline]] void* operator new[](std::size_t n, std::align_val_t a) {
  return counted_alloc_aligned(n, a);
}
// Every form of delete is replaced along with the forms of new, so that memory from malloc() or
// posix_memalign() always goes back through free(), whichever form the compiler picks.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace zv::cmd {
namespace {

using namespace std::chrono_literals;

// One application for the whole binary: an asynchronous task holds a copy of the handle until
// it ends, and the last copy must never be dropped on one of the runtime's own threads.
host::App test_app() {
  // Allocated and never deleted: no destructor runs at exit, so this handle stays alive for any
  // task that is still finishing.
  static const host::App* app = new host::App(host::Builder().app());
  return *app;
}

// States are looked up by type. This one is handed to the application when the shared dispatcher
// is built; the next type is never handed over, so that reading it fails.
struct ManagedState {
  int value = 42;
};
struct NeverManagedState {};

// What the test bodies saw; reset by each test.
std::atomic<int> g_body_runs{0};

// The count goes up after the reads, here and in the other bodies that take arguments or states. A
// count of 0 thus proves that a refused read ended the body early.
Result<json> set_rating_body(Ctx& c) {
  auto id = c.req<std::string>("photoId");
  auto rating = c.req<std::int32_t>("rating");
  ++g_body_runs;
  return json{{"photoId", id}, {"rating", rating}};
}

Result<json> patient_list_body(Ctx& c) {
  auto search = c.opt<std::string>("search");
  auto limit = c.opt<std::int64_t>("limit");
  auto offset = c.opt<std::int64_t>("offset");
  ++g_body_runs;
  // Writes all three keys whatever was passed, with null for an absent one, so a test can compare
  // the whole object and see that a missing key and a null read alike.
  json out = json::object();
  out["search"] = search ? json(*search) : json();
  out["limit"] = limit ? json(*limit) : json();
  out["offset"] = offset ? json(*offset) : json();
  return out;
}

Result<json> no_args_body(Ctx&) {
  ++g_body_runs;
  return json("ran");
}

// Sleeps as long as asked, then tells which call it was and on which thread it ran.
Result<json> slow_async_body(Ctx& c) {
  auto delay = c.opt<int>("delayMs").value_or(0);
  auto tag = c.opt<std::string>("tag").value_or("");
  // Blocks the thread it runs on, so a second call can overtake it only if the runtime runs that
  // one on another thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  ++g_body_runs;
  // A thread id has no conversion to a string other than through a stream; the test compares this
  // text with its own thread's.
  std::ostringstream tid;
  tid << std::this_thread::get_id();
  return json{{"tag", tag}, {"thread", tid.str()}};
}

Result<json> copy_to_body(Ctx& c) {
  auto dest = c.req<std::string>("destPath");
  ++g_body_runs;
  return json(dest);
}

Result<json> failing_body(Ctx&) {
  ++g_body_runs;
  return fail("Catalogue non ouvert");
}

Result<json> throwing_body(Ctx&) {
  ++g_body_runs;
  throw std::runtime_error("boom");
}

Result<json> managed_state_body(Ctx& c) {
  auto s = c.state<ManagedState>("state");
  ++g_body_runs;
  return json(s->value);
}

Result<json> missing_state_body(Ctx& c) {
  // The result is dropped: the call is made for the ArgError it throws, which the entry turns into
  // a rejection.
  c.state<NeverManagedState>("catalogState");
  auto key = c.req<std::string>("photoId");  // never reached: the state decides first
  ++g_body_runs;
  return json(key);
}

// Answers its text when asked for it, else the same list as values, or fails.
Result<TextAnswer> text_body(Ctx& c) {
  // The two forms write their keys in opposite orders, a then b in the text and b then a in the
  // parsed value. Since json sorts its keys, both must reach the page as the same list.
  auto form = c.req<std::string>("form");
  if (form == "text") return TextAnswer(host::JsonText{R"([{"a":"é","b":[1,null]}])"});
  if (form == "values") return TextAnswer(json::parse(R"([{"b":[1,null],"a":"é"}])"));
  return fail("Erreur: " + form);
}

// Built once, at the first use, and shared by the tests. The return type of each function selects
// the overload of add(), so text_body lands in the text slot without being named as such. The
// registry may die at the end of the lambda because the dispatcher copies its entries.
const Dispatcher& test_dispatcher() {
  static const Dispatcher d = [] {
    Registry r;
    r.add("photo_set_rating", Mode::Sync, &set_rating_body);
    r.add("patient_list", Mode::Sync, &patient_list_body);
    r.add("get_ui_settings", Mode::Sync, &no_args_body);
    r.add("init_gpu", Mode::Async, &slow_async_body);
    r.add("catalog_copy_to", Mode::Async, &copy_to_body);
    r.add("catalog_is_open", Mode::Sync, &failing_body);
    r.add("photo_reset_adjustments", Mode::Async, &failing_body);
    r.add("catalog_check", Mode::Sync, &throwing_body);
    r.add("catalog_get_stats", Mode::Sync, &managed_state_body);
    r.add("trash_list", Mode::Sync, &missing_state_body);
    r.add("list_sessions_by_specialty", Mode::Sync, &text_body);
    EXPECT_TRUE(r.errors().empty());
    // Done here so that the state is in place before the shared dispatcher takes its first call.
    test_app().manage(std::make_shared<ManagedState>());
    return Dispatcher(r);
  }();
  return d;
}

// Records every invocation of a call's reply sink.
struct Answers {
  struct One {
    bool ok = false;
    json value;
    int count = 0;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<One> calls;
  std::vector<std::size_t> order;  // indices, in the order the answers came

  explicit Answers(std::size_t n) : calls(n) {}

  host::Reply reply(std::size_t i) {
    return host::Reply([this, i](bool ok, const ordered_json& v) {
      std::lock_guard l(m);
      calls[i].ok = ok;
      // Brings the ordered answer to the sorted form, so comparisons with json do not depend on
      // the order in which a body wrote its fields.
      calls[i].value = sorted_json(v);
      ++calls[i].count;
      // Grows with every answer, a second one to the same call included, so its size shows extra
      // answers as well as missing ones.
      order.push_back(i);
      cv.notify_all();
    });
  }
  bool wait_all(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock l(m);
    // The condition is tested before sleeping, so answers that came during a synchronous dispatch
    // are not missed. Gives false when the time runs out.
    return cv.wait_for(l, timeout, [&] { return order.size() >= calls.size(); });
  }
};

host::Call make_call(std::string name, std::variant<json, host::Bytes> payload, host::Reply reply) {
  host::Call c;
  c.name = std::move(name);
  c.payload = std::move(payload);
  c.reply = std::move(reply);
  return c;
}

class DispatcherTest : public ::testing::Test {
 protected:
  // The counter is global and the dispatcher is shared between tests, so each test must start
  // again from zero.
  void SetUp() override { g_body_runs = 0; }

  // Dispatches one call and waits for its answer; fails the test when none comes.
  Answers::One call(const std::string& name, std::variant<json, host::Bytes> payload) {
    Answers a(1);
    EXPECT_TRUE(
        test_dispatcher().dispatch(test_app(), make_call(name, std::move(payload), a.reply(0))))
        << name;
    EXPECT_TRUE(a.wait_all()) << name << " was not answered";
    // A copy is returned because the recorder ends with this function. If no answer came, the copy
    // still has ok false, a null value and a count of 0.
    std::lock_guard l(a.m);
    return a.calls[0];
  }
};

TEST(CommandTable, HoldsEveryNameOnceWithItsModeAndOwner) {
  const auto& all = all_commands();
  // The totals are pinned on purpose: adding or removing a command needs this number, the mode
  // counts and the owner map below to change together.
  ASSERT_EQ(all.size(), 368u);
  std::set<std::string_view> seen;
  std::size_t sync = 0;
  std::map<int, std::pair<int, int>> by_owner;  // owner -> (commands, asynchronous ones)
  for (const auto& c : all) {
    // insert() reports false in `second` when the name is already in the set, which is how a
    // duplicate shows.
    EXPECT_TRUE(seen.insert(c.name).second) << "twice: " << c.name;
    EXPECT_GE(c.name.size(), 8u) << c.name;
    EXPECT_LE(c.name.size(), 40u) << c.name;
    for (char ch : c.name)
      EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_') << c.name;
    // A true comparison adds 1, so this counts the synchronous commands; the rest must be the 112
    // asynchronous ones.
    sync += c.mode == Mode::Sync;
    by_owner[c.owner].first++;
    by_owner[c.owner].second += c.mode == Mode::Async;
  }
  EXPECT_EQ(sync, 256u);
  EXPECT_EQ(all.size() - sync, 112u);
  // {2, {18, 3}} reads as owner 2 having 18 commands, 3 of them asynchronous. The rows add up to
  // 368 and 112, but comparing by owner also catches a command moved from one owner to another,
  // which leaves the totals unchanged.
  const std::map<int, std::pair<int, int>> expected = {
      {1, {29, 0}},   {2, {18, 3}}, {3, {43, 0}},  {4, {29, 3}},   {5, {9, 5}},    {7, {3, 0}},
      {8, {13, 10}},  {9, {15, 5}}, {10, {30, 0}}, {11, {14, 14}}, {12, {19, 11}}, {13, {6, 5}},
      {14, {18, 1}},  {15, {3, 0}}, {16, {24, 5}}, {17, {18, 6}},  {18, {21, 0}},  {19, {8, 6}},
      {21, {19, 14}}, {22, {9, 9}}, {23, {7, 6}},  {24, {1, 1}},   {25, {12, 8}}};
  EXPECT_EQ(by_owner, expected);
}

TEST(FindCommand, FindsEveryNameAtItsOwnIndex) {
  const auto& all = all_commands();
  for (std::size_t i = 0; i < all.size(); ++i) {
    // A copy, so that the match is on the bytes and not on the table's own pointer.
    std::string name(all[i].name);
    EXPECT_EQ(find_command(name), int(i)) << name;
  }
  // The two names sit at the ends of the accepted range, 8 and 40 bytes, where an error of one in
  // the length check or in the run limits would lose them.
  int shortest = find_command("init_gpu");
  ASSERT_GE(shortest, 0);
  EXPECT_EQ(all[std::size_t(shortest)].mode, Mode::Async);
  int longest = find_command("photo_navigate_history_with_regeneration");
  ASSERT_GE(longest, 0);
  EXPECT_EQ(all[std::size_t(longest)].name.size(), 40u);
}

TEST(FindCommand, MatchesOnlyTheExactBytes) {
  // The length is given because a constructor from a plain literal would stop at the NUL. The 17
  // bytes are the 16 of the name and the NUL itself.
  const std::string nul_inside("photo_set_rating\0", 17);
  // The near misses fail at different steps. Those with a wrong capital keep the 16 bytes of the
  // real name, so they pass the length check and must differ in the byte comparison. The empty,
  // 7-byte and 41-byte ones are refused by the length check alone.
  for (std::string_view near :
       {std::string_view("Photo_set_rating"), std::string_view("photo_set_Rating"),
        std::string_view("PHOTO_SET_RATING"), std::string_view("photo_set_rating "),
        std::string_view(" photo_set_rating"), std::string_view("photo_set_ratin"),
        std::string_view("photo-set-rating"), std::string_view("photo_set"),
        std::string_view(nul_inside), std::string_view("init_gp"),  // 7 bytes
        std::string_view("init_gpuu"),
        std::string_view("photo_navigate_history_with_regeneration_"),  // 41
        std::string_view("photo_navigate_history_with_regeneratio"), std::string_view(""),
        std::string_view("plugin:window|list")}) {
    EXPECT_EQ(find_command(near), -1) << "'" << near << "'";
  }
  // A length of 1000 must be refused before it is used as an index into the table of run starts,
  // which has 42 slots.
  EXPECT_EQ(find_command(std::string(1000, 'a')), -1);
}

TEST(FindCommand, AllocatesNothing) {
  // Names are built before counting; the lookup itself runs with the counter on.
  const std::string found = "photo_set_rating", missing = "photo_set_ratinf",
                    longest = "photo_navigate_history_with_regeneration", too_long(41, 'x');
  g_allocations = 0;
  g_counting = true;
  int hits = 0;
  // Covers both outcomes and both ways to miss: "photo_set_ratinf" has the length of a real name
  // and goes through the comparisons, while the 41-byte one stops at the length check. Two of the
  // four names are found, hence 200 hits in 100 rounds.
  for (int i = 0; i < 100; ++i) {
    hits += find_command(found) >= 0;
    hits += find_command(missing) >= 0;
    hits += find_command(longest) >= 0;
    hits += find_command(too_long) >= 0;
  }
  // Switched off before the expectations, whose own allocations would otherwise be counted.
  g_counting = false;
  EXPECT_EQ(hits, 200);
  EXPECT_EQ(g_allocations, 0u);
  // The counter does count: a string too long for the small buffer allocates once.
  g_counting = true;
  std::string probe(100, 'p');
  g_counting = false;
  EXPECT_EQ(probe.size(), 100u);
  // The counter was not reset after the lookups, so exactly 1 also confirms that they added
  // nothing.
  EXPECT_EQ(g_allocations, 1u);
}

TEST(Registry, RefusesUnknownNamesWrongModesAndDoubles) {
  // One good row and four refused ones. The errors come in the order of the calls, and each row
  // gets a single message because add_entry() stops at its first failed check.
  Registry r;
  r.add("photo_set_rating", Mode::Sync, &set_rating_body);
  r.add("photo_set_rating", Mode::Sync, &no_args_body);   // twice
  r.add("photo_set_ratings", Mode::Sync, &no_args_body);  // not a command
  r.add("init_gpu", Mode::Sync, &no_args_body);           // asynchronous in the table
  r.add("get_ui_settings", Mode::Async, &no_args_body);   // synchronous in the table
  ASSERT_EQ(r.errors().size(), 4u);
  EXPECT_EQ(r.errors()[0], "photo_set_rating: registered twice");
  EXPECT_EQ(r.errors()[1], "photo_set_ratings: not a known command");
  EXPECT_EQ(r.errors()[2], "init_gpu: registered with the wrong mode");
  EXPECT_EQ(r.errors()[3], "get_ui_settings: registered with the wrong mode");

  Dispatcher d(r);
  // Refused rows leave their slots empty, so init_gpu is a known command here and still not a
  // registered one.
  EXPECT_EQ(d.size(), 1u);
  EXPECT_TRUE(d.registered("photo_set_rating"));
  EXPECT_FALSE(d.registered("init_gpu"));
  EXPECT_FALSE(d.registered("get_ui_settings"));
  // The first registration stays the body.
  g_body_runs = 0;
  Answers a(1);
  ASSERT_TRUE(d.dispatch(test_app(), make_call("photo_set_rating",
                                               json{{"photoId", "p"}, {"rating", 1}}, a.reply(0))));
  ASSERT_TRUE(a.wait_all());
  // set_rating_body gives back its arguments, whereas the refused no_args_body would have answered
  // "ran", so the value tells which body is bound.
  EXPECT_EQ(a.calls[0].value, (json{{"photoId", "p"}, {"rating", 1}}));
}

TEST_F(DispatcherTest, UnknownOrUnregisteredNamesAreLeftToTheFramework) {
  // A wrong capital, a trailing space and a name of 7 bytes are not found; the last name is not
  // bound in the shared dispatcher. The result must be the same for all four.
  for (const char* name : {"photo_set_Rating", "photo_set_rating ", "init_gp", "path_exists"}) {
    Answers a(1);
    auto call = make_call(name, json::object(), a.reply(0));
    // Taken before the call is handed over as an rvalue, so the test can use the reply whatever
    // happens to the call.
    host::Reply kept = call.reply;
    EXPECT_FALSE(test_dispatcher().dispatch(test_app(), std::move(call))) << name;
    // Not answered: the framework answers "Command {name} not found" with the same reply.
    EXPECT_FALSE(kept.answered()) << name;
    EXPECT_TRUE(kept.reject(std::string("Command ") + name + " not found"));
    // The rejection made by the test is the one answer the sink has seen, so the dispatcher sent
    // none of its own.
    EXPECT_EQ(a.calls[0].count, 1);
  }
  EXPECT_EQ(g_body_runs, 0);
}

TEST_F(DispatcherTest, ArgumentReadingRefusesBeforeTheBodyRuns) {
  // Each refusal starts with the key and the command, so the expected texts below differ only in
  // the reason.
  const std::string p = "invalid args `photoId` for command `photo_set_rating`: ";
  const std::string r = "invalid args `rating` for command `photo_set_rating`: ";
  struct Case {
    json args;
    std::string text;
  };
  // An array is no object, so find() gives nothing and the key counts as missing. A null for a
  // required key is found and then refused by its type. 2147483648 is one above the largest 32-bit
  // signed integer, so it is refused as an invalid value and not as an invalid type.
  const std::vector<Case> cases = {
      {json{{"photoId", "p1"}}, r + "command photo_set_rating missing required key rating"},
      {json::object(), p + "command photo_set_rating missing required key photoId"},
      {json::array(), p + "command photo_set_rating missing required key photoId"},
      // The first failing parameter decides: `rating` is not examined.
      {json{{"photoId", 5}, {"rating", "five"}},
       p + "invalid type: integer `5`, expected a string"},
      {json{{"photoId", nullptr}, {"rating", 3}}, p + "invalid type: null, expected a string"},
      {json{{"photoId", "p1"}, {"rating", nullptr}}, r + "invalid type: null, expected i32"},
      {json{{"photoId", "p1"}, {"rating", 4.5}},
       r + "invalid type: floating point `4.5`, expected i32"},
      {json{{"photoId", "p1"}, {"rating", 2147483648LL}},
       r + "invalid value: integer `2147483648`, expected i32"},
      {json{{"photoId", "p1"}, {"rating", "3"}}, r + "invalid type: string \"3\", expected i32"},
  };
  for (const auto& c : cases) {
    auto a = call("photo_set_rating", c.args);
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(a.value, json(c.text)) << c.args;
  }
  EXPECT_EQ(g_body_runs, 0);

  // The absent `search` is read first and accepted as nothing, so the refusal comes from the
  // second read, `limit`.
  auto pl = call("patient_list", json{{"limit", "ten"}});
  EXPECT_EQ(pl.value, json("invalid args `limit` for command `patient_list`: invalid type: string "
                           "\"ten\", expected i64"));
  EXPECT_EQ(g_body_runs, 0);
}

TEST_F(DispatcherTest, OptionalKeysAbsentOrNullAndExtraKeysRunTheBody) {
  const json absent = {{"search", nullptr}, {"limit", nullptr}, {"offset", nullptr}};
  EXPECT_EQ(call("patient_list", json::object()).value, absent);
  EXPECT_EQ(call("patient_list", json{{"limit", nullptr}}).value, absent);
  EXPECT_EQ(call("patient_list",
                 json{{"search", "dup"}, {"limit", 10}, {"offset", nullptr}, {"sort", "x"}})
                .value,
            (json{{"search", "dup"}, {"limit", 10}, {"offset", nullptr}}));

  auto plain = call("photo_set_rating", json{{"photoId", "p1"}, {"rating", 4}});
  // Keys that the body does not read are ignored, and `photo_id` is not taken for `photoId`: its
  // number neither replaces the string nor causes a type error.
  auto extra = call("photo_set_rating",
                    json{{"photoId", "p1"}, {"rating", 4}, {"photo_id", 9}, {"x", nullptr}});
  EXPECT_TRUE(plain.ok);
  EXPECT_TRUE(extra.ok);
  EXPECT_EQ(plain.value, (json{{"photoId", "p1"}, {"rating", 4}}));
  EXPECT_EQ(extra.value, plain.value);
  // Three calls of patient_list and two of photo_set_rating, each having reached its body.
  EXPECT_EQ(g_body_runs, 5);
}

TEST_F(DispatcherTest, BytesPayloadRunsOnlyCommandsWithoutKeys) {
  const host::Bytes bytes = {0x00, 0xff, '{', '}'};
  // This body reads no key, so the check for a bytes payload in find() is never made and the bytes
  // do no harm.
  auto ui = call("get_ui_settings", bytes);
  EXPECT_TRUE(ui.ok);
  EXPECT_EQ(ui.value, json("ran"));
  EXPECT_EQ(g_body_runs, 1);

  auto rating = call("photo_set_rating", bytes);
  EXPECT_FALSE(rating.ok);
  EXPECT_EQ(rating.value,
            json("invalid args `photoId` for command `photo_set_rating`: command photo_set_rating "
                 "expected a value for key photoId but the IPC call used a bytes payload"));
  // Optional keys are read too, so the bytes are refused the same way.
  auto list = call("patient_list", bytes);
  EXPECT_EQ(list.value,
            json("invalid args `search` for command `patient_list`: command patient_list "
                 "expected a value for key search but the IPC call used a bytes payload"));
  // Still the single run of get_ui_settings: both refused calls ended at their first read.
  EXPECT_EQ(g_body_runs, 1);
}

TEST_F(DispatcherTest, StatesAndBodyFailures) {
  EXPECT_EQ(call("catalog_get_stats", json::object()).value, json(42));

  auto missing = call("trash_list", json::object());
  EXPECT_FALSE(missing.ok);
  ASSERT_TRUE(missing.value.is_string());
  const std::string text = missing.value.get<std::string>();
  // Searching backwards from position 0 can match only at the start, so this is a test of the
  // prefix.
  EXPECT_EQ(text.rfind("state not managed for field `catalogState` on command `trash_list`.", 0),
            0u)
      << text;
  EXPECT_NE(text.find("registered"), std::string::npos) << text;

  auto failed = call("catalog_is_open", json::object());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, json("Catalogue non ouvert"));
  auto failed_async = call("photo_reset_adjustments", json::object());
  EXPECT_FALSE(failed_async.ok);
  EXPECT_EQ(failed_async.value, json("Catalogue non ouvert"));
  // managed_state_body ran once and failing_body twice, once for each mode. missing_state_body
  // does not count, as it ends before its increment.
  EXPECT_EQ(g_body_runs, 3);
}

TEST_F(DispatcherTest, ATextAnswerReachesEitherSinkAsItsValueWould) {
  const json list = json::parse(R"([{"a":"é","b":[1,null]}])");
  // The same expectations apply to both forms, so a page cannot tell whether the body wrote the
  // text or gave a value.
  for (const char* form : {"text", "values"}) {
    SCOPED_TRACE(form);
    const json args{{"form", form}};
    auto parsed = call("list_sessions_by_specialty", args);
    EXPECT_TRUE(parsed.ok);
    EXPECT_EQ(parsed.value, list);
    // A sink that writes the answer out sees the text itself (a written one handed over).
    std::string seen;
    // Starts as true so that the expectation below fails if the sink is never called.
    bool binary = true;
    // The sink refers to local variables and nothing waits for it. That works because the command
    // is synchronous: the answer is given before dispatch() returns.
    auto reply = host::Reply::of_values([&](bool ok, const host::AnswerValue& v) {
      EXPECT_TRUE(ok);
      binary = v.is_binary();
      seen = v.framed("<", ">");
    });
    ASSERT_TRUE(test_dispatcher().dispatch(
        test_app(), make_call("list_sessions_by_specialty", args, std::move(reply))));
    EXPECT_FALSE(binary);
    // dump() writes no spaces and sorted keys, which is exactly the form of the text that the body
    // wrote, so one expected string serves both forms.
    EXPECT_EQ(seen, "<" + list.dump() + ">");
  }
  auto failed = call("list_sessions_by_specialty", json{{"form", "x"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, json("Erreur: x"));
}

TEST_F(DispatcherTest, AsyncCallsRunAsTasksAndMayAnswerInReverseOrder) {
  Answers a(2);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(test_dispatcher().dispatch(
      test_app(), make_call("init_gpu", json{{"delayMs", 2000}, {"tag", "slow"}}, a.reply(0))));
  // The dispatcher hands the call over without waiting for the body (margins for a loaded
  // machine: the body sleeps 2 s).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
  ASSERT_TRUE(test_dispatcher().dispatch(
      test_app(), make_call("init_gpu", json{{"delayMs", 0}, {"tag", "fast"}}, a.reply(1))));
  // Passes only after both answers are in, so the reads below need no lock.
  ASSERT_TRUE(a.wait_all());
  // The call sent second answers first, since it does not sleep while the other sleeps for 2 s.
  EXPECT_EQ(a.order, (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(a.calls[0].value["tag"], "slow");
  EXPECT_EQ(a.calls[1].value["tag"], "fast");
  std::ostringstream me;
  me << std::this_thread::get_id();
  // Neither body ran on the thread that dispatched it, which a synchronous run would have done.
  EXPECT_NE(a.calls[0].value["thread"], me.str());
  EXPECT_NE(a.calls[1].value["thread"], me.str());
}

TEST_F(DispatcherTest, EveryCallIsAnsweredExactlyOnce) {
  struct Case {
    const char* name;
    std::variant<json, host::Bytes> payload;
    bool ok;
  };
  // `ok` is the expected side of the reply. The rows take each way to an answer: a value, a
  // refused argument, a missing state, a failure returned by the body and an exception, with both
  // synchronous and asynchronous commands.
  const std::vector<Case> cases = {
      {"photo_set_rating", json{{"photoId", "p"}, {"rating", 2}}, true},
      {"photo_set_rating", json{{"photoId", "p"}}, false},  // missing key
      {"photo_set_rating", json{{"photoId", 1}}, false},    // wrong type
      {"photo_set_rating", host::Bytes{1, 2}, false},       // bytes
      {"get_ui_settings", host::Bytes{1, 2}, true},
      {"catalog_is_open", json::object(), false},   // body fails
      {"catalog_check", json::object(), false},     // body throws
      {"trash_list", json::object(), false},        // state missing
      {"init_gpu", json{{"delayMs", 50}}, true},    // asynchronous
      {"init_gpu", json{{"delayMs", "x"}}, false},  // asynchronous, wrong type
      {"catalog_copy_to", json::object(), false},   // asynchronous, missing key
      {"catalog_copy_to", json{{"destPath", "/tmp/x"}}, true},
      {"photo_reset_adjustments", json::object(), false},  // asynchronous, body fails
  };
  Answers a(cases.size());
  // All the calls go out before any wait, so synchronous answers mix with asynchronous ones that
  // are still running. Each call has its own index in the recorder, which ties an answer to its
  // row.
  for (std::size_t i = 0; i < cases.size(); ++i)
    ASSERT_TRUE(test_dispatcher().dispatch(test_app(),
                                           make_call(cases[i].name, cases[i].payload, a.reply(i))))
        << cases[i].name;
  ASSERT_TRUE(a.wait_all());
  // Leave time for a late second answer to show.
  std::this_thread::sleep_for(100ms);
  // Taken because a late second answer could still be writing while the results are read.
  std::lock_guard l(a.m);
  // 13 calls must give 13 answers; a call answered twice would bring the size to 14.
  EXPECT_EQ(a.order.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(a.calls[i].count, 1) << i << " " << cases[i].name;
    EXPECT_EQ(a.calls[i].ok, cases[i].ok) << i << " " << cases[i].name << " " << a.calls[i].value;
  }
  // Row 6 is catalog_check, whose body throws "boom"; the entry catches it and adds the prefix.
  EXPECT_EQ(a.calls[6].value, json("command failed: boom"));
}

}  // namespace
}  // namespace zv::cmd
