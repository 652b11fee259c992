// The session note kept with a handed-over picture, on a folder that keeps extended attributes
// and on one that refuses them (the test seam), and the source's removal that takes it along.
#include "zelvio/ingest/session_note.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "zelvio/ingest/source_release.h"

namespace zv::ingest {
namespace {

namespace fs = std::filesystem;

// Whether the test's own folder keeps user attributes (tmpfs before 6.6 does not).
bool keeps_attributes(const fs::path& dir) {
  const fs::path probe = dir / "probe";
  std::ofstream(probe) << "x";
  const bool kept = ::lsetxattr(probe.c_str(), "user.zv-test", "1", 1, 0) == 0;
  fs::remove(probe);
  return kept;
}

class NoteFolder : public ::testing::Test {
 protected:
  // `refuse`: as a file system without extended attributes.
  void make(bool refuse) {
    dir = fs::temp_directory_path() / ("zv-note-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    refused = refuse || !keeps_attributes(dir);
    if (refuse) setenv("ZELVIO_TEST_NO_XATTR", "1", 1);
  }
  void TearDown() override {
    unsetenv("ZELVIO_TEST_NO_XATTR");
    fs::remove_all(dir);
  }
  fs::path picture(const std::string& name) {
    const fs::path p = dir / name;
    std::ofstream(p) << "jpeg";
    return p;
  }
  std::size_t entries() {
    return std::size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  fs::path dir;
  bool refused = false;
};

class SessionNoteTest : public NoteFolder, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { make(GetParam()); }
};

class NoteBesideTest : public NoteFolder {
 protected:
  void SetUp() override { make(true); }
};

TEST_P(SessionNoteTest, ANoteIsReadBackAndGoesWithItsPicture) {
  const fs::path p = picture("IMG015.JPG");
  EXPECT_FALSE(read_session_note(p));
  auto kept = note_session(p, {"seance-1", "patient-1"});
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, refused ? NoteKeeping::Beside : NoteKeeping::OnTheFile);
  EXPECT_EQ(probe_note_keeping(dir), *kept);
  EXPECT_EQ(entries(), refused ? 2u : 1u);
  auto note = read_session_note(p);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->session_id, "seance-1");
  EXPECT_EQ(note->patient_id, "patient-1");
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(is_session_note_name(name), name != "IMG015.JPG") << name;
    if (is_session_note_name(name)) {
      EXPECT_EQ(noted_picture(e.path()), p);
    }
  }
  // Noted again for another session, the last note holds.
  ASSERT_TRUE(note_session_durably(p, {"seance-2", "patient-1"}));
  EXPECT_EQ(read_session_note(p)->session_id, "seance-2");

  // The removal of the source once its copy is kept takes the note along.
  const fs::path copy = picture("copie.jpg");
  ASSERT_TRUE(remove_source_once_kept(p, copy));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(read_session_note(p));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(NoteBesideTest, ANoteCutShortOrOfAnotherShapeIsNoNote) {
  const fs::path p = picture("IMG016.JPG");
  ASSERT_TRUE(note_session(p, {"seance-1", "patient-1"}));
  fs::path note;
  for (const auto& e : fs::directory_iterator(dir))
    if (is_session_note_name(e.path().filename().string())) note = e.path();
  ASSERT_FALSE(note.empty());
  for (const char* text : {"seance-1\tpatient-1", "", "seance-1\n", "\tpatient-1\n"}) {
    std::ofstream(note, std::ios::trunc) << text;
    EXPECT_FALSE(read_session_note(p)) << text;
  }
  drop_session_note(p);
  EXPECT_EQ(entries(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Folders, SessionNoteTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NoXattr" : "Xattr"; });

}  // namespace
}  // namespace zv::ingest
