#include "tracked_fs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/test_seams.h"
#include "zelvio/host/builder.h"

namespace zv::ftp_server {
namespace {

namespace fs = std::filesystem;

const std::string kWhole = "\xff\xd8 whole picture \xff\xd9";
const std::string kCut = "\xff\xd8 cut pict";

// A new session's look at a continuation: it goes on only with a file that an upload left
// unfinished (cut, cut short, or under a provisional name), never with a picture that arrived
// whole, and never past a file's end or with nothing.
TEST(TrackedFsContinuation, GoesOnOnlyWithAnUnfinishedFile) {
  static const host::App* app = new host::App(host::Builder().app());
  const fs::path root = fs::temp_directory_path() / ("zv-ftp-resume-" + std::to_string(::getpid()));
  struct File {
    const char* name;
    std::string bytes;
    bool cut = false;         // left by an upload of the asked name that broke off
    bool taken_over = false;  // a whole picture took its name since
  };
  struct Case {
    const char* what;
    std::vector<File> files;
    const char* asked;
    std::uint64_t offset;
    bool append;
    const char* refusal;  // nothing: the continuation goes on
  };
  const Case cases[] = {
      {"a cut upload", {{"A.JPG", kCut, true}}, "/A.JPG", 4, false, nullptr},
      {"a picture cut short", {{"A.JPG", kCut}}, "/A.JPG", 4, false, nullptr},
      {"a provisional name", {{"A.part", kWhole}}, "/A.part", 4, false, nullptr},
      {"a cut kind without a check", {{"A.MOV", "movie", true}}, "/A.MOV", 5, false, nullptr},
      {"its cut upload under another name",
       {{"A.JPG", kWhole}, {"A (1).JPG", kCut, true}},
       "/A.JPG",
       4,
       false,
       nullptr},
      {"an APPE of nothing", {}, "/A.JPG", 0, true, nullptr},
      {"a whole picture", {{"A.JPG", kWhole}}, "/A.JPG", 4, false, "arrivé entier"},
      {"a whole picture that took the name from a cut upload",
       {{"A.JPG", kCut, true, true}},
       "/A.JPG",
       4,
       false,
       "arrivé entier"},
      {"an APPE to a whole picture", {{"A.JPG", kWhole}}, "/A.JPG", 0, true, "arrivé entier"},
      {"a kind without a check never cut",
       {{"A.MOV", "movie"}},
       "/A.MOV",
       2,
       false,
       "arrivé entier"},
      {"nothing", {}, "/A.JPG", 4, false, "aucun envoi interrompu"},
      {"past the end", {{"A.JPG", kCut, true}}, "/A.JPG", 100, false, "au-delà de la fin"},
      {"two cut uploads",
       {{"A.JPG", kCut, true}, {"A (1).JPG", kCut, true}},
       "/A.JPG",
       4,
       false,
       "plusieurs envois"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    auto transfers = std::make_shared<FtpTransfers>();
    for (const auto& f : c.files) {
      std::ofstream(root / f.name, std::ios::binary) << f.bytes;
      if (f.cut)
        transfers->cut.remember(root / fs::path(c.asked).relative_path(), root / f.name,
                                *stamp_file(root / f.name, false));
      if (f.taken_over) {
        std::ofstream(root / "other", std::ios::binary) << kWhole;
        fs::rename(root / "other", root / f.name);
      }
    }
    auto storage = make_tracked_fs(root, transfers,
                                   start_ftp_handoff({*app, root, "s", "p", transfers, nullptr}),
                                   *app, {"s", "p"});
    const auto r = storage->check_continuation(c.asked, c.offset, c.append);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_NE(r.error().find(c.refusal), std::string::npos) << c.what << ": " << r.error();
    } else {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    }
  }
  fs::remove_all(root);
}

// The camera is answered once the storage call returns: by then the session the picture was
// sent for must be on disk with it, or a power cut leaves a picture with no session to go to.
TEST(TrackedFsSessionNote, IsSyncedBeforeTheCameraIsAnswered) {
  static const host::App* app = new host::App(host::Builder().app());
  const fs::path root = fs::temp_directory_path() / ("zv-ftp-note-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "A.tmp", std::ios::binary) << kWhole;
  auto transfers = std::make_shared<FtpTransfers>();
  // No catalogue open: the hand-off sets the picture aside, away from what is tested.
  auto catalog = std::make_shared<catalog::CatalogState>();
  auto storage = make_tracked_fs(root, transfers,
                                 start_ftp_handoff({*app, root, "s", "p", transfers, catalog}),
                                 *app, {"s", "p"});
  test_seams::start_recording_syncs();
  const auto renamed = storage->rename("/A.tmp", "/A.JPG");
  const auto syncs = test_seams::stop_recording_syncs();
  ASSERT_TRUE(renamed) << renamed.error();
  using Step = test_seams::SyncStep;
  for (const Step& step : {Step{Step::Kind::File, root / "A.JPG"}, Step{Step::Kind::Folder, root}})
    EXPECT_NE(std::find(syncs.begin(), syncs.end(), step), syncs.end())
        << step.path << " not synced (" << syncs.size() << " sync(s))";
  storage.reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace zv::ftp_server
