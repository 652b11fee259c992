#include "zelvio/catalog/photos/edit_journal.h"

#include <regex>
#include <set>
#include <thread>

#include "edit_history_fixture.h"
#include "zelvio/catalog/photos/edit_history.h"
#include "zelvio/core/uuid.h"
#include "zelvio/identity/identity.h"

namespace zv::catalog::testing {
namespace {

using namespace std::chrono;

TEST(JournalTime, MillisecondTextsRoundTrip) {
  const std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");
  EXPECT_TRUE(std::regex_match(utc_now_ms_text(), form)) << utc_now_ms_text();
  const SysTime t = sys_days(year(2024) / 3 / 5) + hours(14) + minutes(7) + seconds(9) +
                    milliseconds(42) + microseconds(999);
  EXPECT_EQ(format_utc_ms(t), "2024-03-05 14:07:09.042");
  EXPECT_EQ(parse_utc_ms("2024-03-05 14:07:09.042"), time_point_cast<milliseconds>(t));
  for (const char* bad : {"2024-03-05 14:07:09", "2024-02-30 14:07:09.042",
                          "2024-03-05 14:07:09.0421", "2024-03-05T14:07:09.042"})
    EXPECT_FALSE(parse_utc_ms(bad)) << bad;
}

TEST(InstallationId, StoredOnceAndKeptAcrossCalls) {
  const fs::path dir = fs::temp_directory_path() / ("zv-device-id-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path file = dir / "nested" / "journal_device_id";
  auto first = load_or_create_installation_id(file);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(is_uuid_text(*first));
  EXPECT_EQ(*load_or_create_installation_id(file), *first);

  // Racing first runs all end with the one identifier that was stored.
  const fs::path raced = dir / "raced";
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got)
    threads.emplace_back([&g, &raced] { g = load_or_create_installation_id(raced).value_or(""); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
  EXPECT_EQ(got[0], *load_or_create_installation_id(raced));

  // A damaged file is replaced; no temporary file is left behind.
  std::ofstream(file, std::ios::trunc) << "\n\t \n";
  auto replaced = load_or_create_installation_id(file);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_NE(*replaced, *first);
  EXPECT_TRUE(is_uuid_text(*replaced));
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
  fs::remove_all(dir);
}

class EditJournal : public EditHistoryTest {};

TEST_F(EditJournal, EventsCarryTheirKindAndFieldsInOrder) {
  photo("a");
  ASSERT_TRUE(photo_add_edit_body(state, app(), "a", "crop", std::string("crop"), "{\"x\":0}"));
  ASSERT_TRUE(photo_add_edit_body(state, app(), "a", "rotation", std::nullopt, "90"));
  ASSERT_TRUE(photo_add_adjustment_to_history_body(state, "a", "exposure", "0.3"));
  ASSERT_TRUE(photo_undo_adjustments_body(state, app(), "a", 5));
  ASSERT_TRUE(photo_redo_adjustments_body(state, app(), "a", 1));
  ASSERT_TRUE(photo_reset_adjustments(app(), state, "a"));
  // Every history row names the event that journalled it.
  EXPECT_EQ(
      db().query_value<std::int64_t>(
              "SELECT COUNT(*) FROM photo_adjustments_history h WHERE NOT EXISTS "
              "(SELECT 1 FROM photo_edit_events e WHERE e.id = h.event_id AND e.kind = 'edit')")
          .value(),
      0);
  ASSERT_TRUE(photo_clear_adjustments_body(state, app(), "a"));

  auto events = photo_edit_events(db(), "a");
  ASSERT_TRUE(events) << events.error();
  using Opt = std::optional<std::string>;
  struct Expect {
    const char* kind;
    Opt type, path, value;
  };
  const Expect expected[] = {
      {"edit", "crop", "crop", "{\"x\":0}"},
      {"edit", "rotation", std::nullopt, "90"},
      {"edit", "adjustment", "exposure", "0.3"},
      {"undo", std::nullopt, std::nullopt, "2"},
      {"redo", std::nullopt, std::nullopt, "1"},
      {"edit", "reset", "reset_all", reset_all_value()},
      {"clear", std::nullopt, std::nullopt, std::nullopt},
  };
  ASSERT_EQ(events->size(), std::size(expected));
  std::set<std::string> ids;
  for (std::size_t i = 0; i < events->size(); ++i) {
    const auto& e = (*events)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.kind, expected[i].kind);
    EXPECT_EQ(e.edit_type, expected[i].type);
    EXPECT_EQ(e.parameter_path, expected[i].path);
    EXPECT_EQ(e.parameter_value, expected[i].value);
    EXPECT_EQ(e.target_event_id, std::nullopt);
    EXPECT_EQ(e.photo_id, "a");
    EXPECT_EQ(e.device_id, edit_journal_device_id());
    EXPECT_TRUE(is_uuid_text(e.id));
    EXPECT_GE(e.updated_at, e.created_at);
    ids.insert(e.id);
  }
  EXPECT_EQ(ids.size(), events->size());
}

TEST_F(EditJournal, CreatedAtIncreasesStrictlyForThisDevice) {
  // Far quicker than the clock's milliseconds: most of these share their millisecond.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(journal_edit_event(db(), "a", "edit", std::string("zoom"), std::nullopt,
                                   std::to_string(i), std::nullopt));
  auto events = photo_edit_events(db(), "a");
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 200u);
  for (std::size_t i = 0; i < events->size(); ++i) {
    EXPECT_EQ((*events)[i].parameter_value, std::to_string(i));  // journal order = write order
    if (i) {
      EXPECT_LT((*events)[i - 1].created_at, (*events)[i].created_at);
    }
  }

  // An event of this device stamped ahead of the clock (another writer, a clock set back)
  // still comes before the next one.
  const std::string ahead = format_utc_ms(system_clock::now() + hours(1));
  ASSERT_TRUE(insert_edit_event(db(), "a", ahead, "edit", std::string("pan"), std::nullopt, "x",
                                std::nullopt));
  photo("a");
  ASSERT_TRUE(photo_add_edit_body(state, app(), "a", "zoom", std::nullopt, "after"));
  events = photo_edit_events(db(), "a");
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().parameter_value, "after");
  EXPECT_EQ(events->back().created_at, format_utc_ms(*parse_utc_ms(ahead) + milliseconds(1)));
}

TEST_F(EditJournal, InsertKeepsGivenTimesAndReportsTheTableRefusal) {
  auto id = insert_edit_event(db(), "no-such-photo", "2020-01-01 00:00:00.000", "snapshot",
                              std::nullopt, std::nullopt, "[]", std::nullopt);
  ASSERT_TRUE(id) << id.error();
  auto stored = photo_edit_events(db(), "no-such-photo");
  ASSERT_TRUE(stored && stored->size() == 1u);
  EXPECT_EQ((*stored)[0].created_at, "2020-01-01 00:00:00.000");
  EXPECT_EQ((*stored)[0].id, *id);

  auto refused = insert_edit_event(db(), "p", utc_now_ms_text(), "merge", std::nullopt,
                                   std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("journal d'édition : CHECK constraint failed", 0), 0u)
      << refused.error();
}

TEST_F(EditJournal, DeviceIdIsTheMachineIdentifier) {
  const std::string& device = edit_journal_device_id();
  auto hardware = identity::get_hardware_id_body();
  ASSERT_TRUE(hardware) << hardware.error();
  EXPECT_EQ(device, *hardware);
  EXPECT_EQ(&edit_journal_device_id(), &device);
}

}  // namespace
}  // namespace zv::catalog::testing
