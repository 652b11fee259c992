/*
 * Exercises small core helpers, first identifiers, base64, UTF-8 and error texts against fixed
 * tables, then the file layer on real files. The file tests work in folders under the temporary
 * directory, named with the process id so that parallel runs stay apart. Uncommitted temporaries
 * are looked for once their staged file has gone out of scope, since its destructor has to remove
 * them. The order of syncs is checked in two ways, through the steps recorded by the test seams
 * and through strace.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "zelvio/core/base64.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/http_status.h"
#include "zelvio/core/test_seams.h"
#include "zelvio/core/utf8.h"
#include "zelvio/core/uuid.h"

namespace {

TEST(Uuid, VersionFourLowerCaseHyphenated) {
  // The fixed 4 is the version digit, and 8, 9, a or b carries the variant, whose two top bits are
  // 1 and 0.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto u = zv::uuid_v4();
    ASSERT_TRUE(std::regex_match(u, form)) << u;
    EXPECT_TRUE(zv::is_uuid_text(u));
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // The checker accepts upper case and a version digit other than 4, neither of which the
  // generator above may produce.
  EXPECT_TRUE(zv::is_uuid_text("ABCDEF01-2345-6789-ABCD-EF0123456789"));
  for (const char* bad :
       {"", "abcdef01-2345-6789-abcd-ef012345678", "abcdef0112345-6789-abcd-ef0123456789",
        "abcdef01-2345-6789-abcd-ef012345678g"})
    EXPECT_FALSE(zv::is_uuid_text(bad)) << bad;
}

TEST(Base64, KnownTextsAndRoundTrips) {
  const std::pair<const char*, const char*> known[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : known) {
    EXPECT_EQ(zv::base64_encode(std::string_view(plain)), coded);
    auto back = zv::base64_decode(coded);
    ASSERT_TRUE(back.has_value()) << coded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  std::vector<unsigned char> bytes;
  // Round n tests n bytes, from none to 299, as the vector grows after the check; this covers each
  // remainder by three a hundred times.
  for (int n = 0; n < 300; ++n) {
    auto coded = zv::base64_encode(bytes.data(), bytes.size());
    auto back = zv::base64_decode(coded);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, bytes) << n;
    // The cast keeps the low eight bits: n = 7 gives 270, stored as 14. Since 37 is odd, 256
    // rounds in a row pass through each byte value once.
    bytes.push_back(static_cast<unsigned char>(n * 37 + 11));
  }
}

TEST(Base64, RefusesWhatIsNotBase64) {
  // Missing padding, a sign outside the alphabet, padding too early or too long, white space on
  // either side and two padded texts joined: a lenient decoder would let some of these through.
  for (const char* bad :
       {"Zm9", "Zm9v!A==", "Z===", "Zm=v", "Zm9v    ", " Zm9v", "Zg==Zg==", "Zm9v\n"})
    EXPECT_FALSE(zv::base64_decode(bad).has_value()) << '"' << bad << '"';
}

TEST(Utf8, ValidityAndReplacementAgree) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\xA6\xB7", true},  // é, €, a tooth
      {"\xF4\x8F\xBF\xBF", true},                                 // U+10FFFF
      {"\xC0\xAF", false},                                        // overlong '/'
      {"\xE0\x80\xAF", false},                                    // overlong, three bytes
      {"\xED\xA0\x80", false},                                    // a surrogate
      {"\xF4\x90\x80\x80", false},                                // past U+10FFFF
      {"\xE2\x82", false},                                        // cut short
      {"a\x80"
       "b",
       false},  // lone continuation
      {"\xFF", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(zv::is_valid_utf8(text), valid) << zv::to_valid_utf8(text);
    // Replacement has to leave valid text alone and change invalid text, so equality must match
    // the validity flag row by row.
    EXPECT_EQ(zv::to_valid_utf8(text) == text, valid);
  }
  // One stray byte becomes one U+FFFD, written EF BF BD, and its neighbours stay. The literals are
  // split because \x80b would be read as a single hex escape.
  EXPECT_EQ(zv::to_valid_utf8("a\x80"
                              "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(HttpReasonPhrase, StandardPhrasesElseTheCallersWord) {
  const struct {
    long status;
    std::string_view want;
  } cases[] = {{100, "Continue"},
               {200, "OK"},
               {204, "No Content"},
               {404, "Not Found"},
               {409, "Conflict"},
               {425, "Too Early"},
               {511, "Network Authentication Required"},
               {0, "?"},
               {299, "?"},
               {599, "?"}};
  for (const auto& c : cases) EXPECT_EQ(zv::http_reason_phrase(c.status, "?"), c.want) << c.status;
  EXPECT_EQ(zv::http_reason_phrase(599, ""), "");
}

TEST(OsErrorText, DescriptionThenNumber) {
  // 2 and 13 are ENOENT and EACCES on Linux, and the words before the bracket are those of the C
  // library.
  EXPECT_EQ(zv::os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(zv::error_code_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
}

}  // namespace

TEST(Files, ReadsOnlySmallRegularFilesAndReplacesWholly) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("zv-files-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "f.json";
  ASSERT_TRUE(zv::write_file_atomically(file, "first").ok());
  ASSERT_TRUE(zv::write_file_atomically(file, "second").ok());
  zv::ReadFault fault;
  // The text has six bytes, so a limit of 6 still reads it and 5 refuses it whole instead of
  // cutting it.
  EXPECT_EQ(zv::read_regular_file(file, 6, &fault).value(), "second");
  EXPECT_EQ(fault, zv::ReadFault::None);
  EXPECT_EQ(zv::read_regular_file(file, 5, &fault).error(), "fichier trop volumineux");
  EXPECT_EQ(fault, zv::ReadFault::WrongKind);
  // Nothing ever writes to this FIFO. A blocking open for reading would wait for good, so the
  // refusal must come without such a wait.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(zv::read_regular_file(dir / "fifo", 100, &fault).error(), "pas un fichier ordinaire");
  EXPECT_EQ(fault, zv::ReadFault::WrongKind);
  EXPECT_FALSE(zv::read_regular_file(dir / "absent", 100, &fault).ok());
  EXPECT_EQ(fault, zv::ReadFault::Missing);
  // Only the target is left: no temporary beside it.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) entries += e.path().filename() != "fifo";
  EXPECT_EQ(entries, 1u);
  fs::remove_all(dir);
}

TEST(Files, OnlyRegularFilesOpenAndNothingWaitsForAWriter) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("zv-regular-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ASSERT_TRUE(zv::write_file_atomically(dir / "a.jpg", "abc").ok());
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Links are followed and judged by what they name: the one to the picture opens, the one to the
  // FIFO is refused like the FIFO itself.
  fs::create_symlink(dir / "fifo", dir / "to-fifo");
  fs::create_symlink(dir / "a.jpg", dir / "to-file");
  const std::string is_dir = zv::os_error_text(EISDIR);
  struct Case {
    const char* name;
    std::string error;  // empty: opens
  } cases[] = {{"a.jpg", ""},
               {"to-file", ""},
               {"fifo", "pas un fichier ordinaire"},
               {"to-fifo", "pas un fichier ordinaire"},
               {".", is_dir}};
  for (const auto& c : cases) {
    auto file = zv::RegularFile::open(dir / c.name);
    EXPECT_EQ(file.ok() ? "" : file.error(), c.error) << c.name;
    // The three ways in, the object, the mere check and the C stream, have to agree on the same
    // name.
    EXPECT_EQ(zv::check_regular_file(dir / c.name).ok(), c.error.empty()) << c.name;
    std::FILE* f = zv::fopen_regular(dir / c.name);
    EXPECT_EQ(f != nullptr, c.error.empty()) << c.name;
    if (f) std::fclose(f);
  }
  EXPECT_EQ(zv::RegularFile::open("/dev/null").error(), "pas un fichier ordinaire");
  // Reads block again once the kind is known, from the start, within the limit.
  auto file = zv::RegularFile::open(dir / "to-file");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->size(), 3u);
  EXPECT_EQ(::fcntl(file->fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(file->read_all(3).value(), "abc");
  EXPECT_EQ(zv::RegularFile::open(dir / "a.jpg")->read_all(2).error(), "fichier trop volumineux");
  // The RegularFile is a temporary that ends with this statement, so the stream must own the
  // descriptor by then; the test closes it.
  std::FILE* stream = zv::RegularFile::open(dir / "a.jpg")->release_stream();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(std::fgetc(stream), 'a');
  std::fclose(stream);
  // Copying a FIFO into a staged file fails at once and leaves no temporary.
  {
    auto staged = zv::StagedFile::create(dir / "copy.jpg");
    ASSERT_TRUE(staged.ok());
    EXPECT_EQ(staged->copy_from(dir / "fifo").error(), "pas un fichier ordinaire");
  }
  EXPECT_FALSE(fs::exists(dir / "copy.jpg"));
  fs::remove_all(dir);
}

namespace {

namespace fs = std::filesystem;

// A set gives a fixed order, which directory iteration does not promise, so whole listings can be
// compared.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string content_of(const fs::path& p) { return zv::read_regular_file(p, 1 << 20).value(); }

}  // namespace

TEST(Files, StagedFileReplacesOnlyOnCommit) {
  const fs::path dir = fs::temp_directory_path() / ("zv-staged-" + std::to_string(::getpid()));
  // A folder left by an earlier process of the same number would spoil the listings below.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path target = dir / "photo.jpg";
  ASSERT_TRUE(zv::write_file_atomically(target, "old").ok());
  ASSERT_TRUE(zv::write_file_atomically(dir / "source.bin", std::string(200000, 'x')).ok());

  {  // Dropped without a commit: the old file stays and the temporary goes.
    auto f = zv::StagedFile::create(target);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f->write("half").ok());
    EXPECT_EQ(content_of(target), "old");
    EXPECT_EQ(names_in(dir).size(), 3u);
  }
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"photo.jpg", "source.bin"}));
  EXPECT_EQ(content_of(target), "old");

  {  // A known temporary name replaces a leftover, and a planted link is not followed.
    // Writing through this link would overwrite source.bin, whose content is checked again after
    // the commit.
    ASSERT_EQ(::symlink((dir / "source.bin").c_str(), (dir / "photo.jpg.part").c_str()), 0);
    auto f = zv::StagedFile::create(
        target, {.mode = 0600, .durable = false, .temp = dir / "photo.jpg.part"});
    ASSERT_TRUE(f.ok()) << f.error();
    ASSERT_TRUE(f->write("head:").ok());
    ASSERT_TRUE(f->copy_from(dir / "source.bin").ok());
    ASSERT_TRUE(f->commit().ok());
    ASSERT_FALSE(f->commit().ok());  // nothing left to commit
  }
  EXPECT_EQ(content_of(target), "head:" + std::string(200000, 'x'));
  EXPECT_EQ(content_of(dir / "source.bin"), std::string(200000, 'x'));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits. The target must end with the mode asked for at creation,
  // not with that of the file it replaced.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"photo.jpg", "source.bin"}));

  {  // Failures read as the caller asks, and leave nothing behind.
    auto strerror_text = [](int e) { return std::string(std::strerror(e)); };
    // The plus sign turns the lambda, which captures nothing, into a plain function pointer. With
    // it the error is bare strerror text; the default form below adds the number.
    auto f = zv::StagedFile::create(target, {.describe = +strerror_text});
    ASSERT_TRUE(f.ok());
    auto copied = f->copy_from(dir / "absent");
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error(), "No such file or directory");
    EXPECT_EQ(zv::StagedFile::create(dir / "no-folder" / "x").error(),
              "No such file or directory (os error 2)");
  }
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"photo.jpg", "source.bin"}));
  // The hidden name stays in the target's folder, as a rename cannot cross file systems, and has
  // the dot, target, uuid and .tmp shape that the sweep of stale temporaries knows.
  const auto hidden = zv::hidden_temp_beside(target);
  EXPECT_EQ(hidden.parent_path(), dir);
  EXPECT_TRUE(std::regex_match(hidden.filename().string(),
                               std::regex(R"(\.photo\.jpg\.[0-9a-f-]{36}\.tmp)")));
  fs::remove_all(dir);
}

// Each caller's own name for one picture: removing the first leaves the second whole, on one
// file system (a second link) or across two (a copy, no temporary left); a name already taken
// is never written over, and a failure leaves no name.
// A name a row will give is on disk when the call answers: the bytes synced before the rename,
// the folder after it, the link's folder too; an existing file is never replaced unasked.
TEST(Files, PlacingSyncsTheFileThenItsFolder) {
  using Step = zv::test_seams::SyncStep;
  const fs::path dir = fs::temp_directory_path() / ("zv-place-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // A file step is expected under the final name, not under that of the temporary that was renamed
  // to it.
  const auto file = [](const fs::path& p) { return Step{Step::Kind::File, p}; };
  const auto folder = [&] { return Step{Step::Kind::Folder, dir}; };
  // The rows build on each other: the first makes a.jpg, which the copy and the link then read.
  // The link row expects no file step, since it only adds a name to bytes that were synced
  // already.
  struct Case {
    const char* what;
    std::function<zv::Status()> place;
    std::vector<Step> synced;
  } cases[] = {
      {"bytes",
       [&] { return zv::place_file_durably(dir / "a.jpg", "bytes"); },
       {file(dir / "a.jpg"), folder()}},
      {"copy",
       [&] { return zv::place_copy_durably(dir / "a.jpg", dir / "b.jpg"); },
       {file(dir / "b.jpg"), folder()}},
      {"link", [&] { return zv::link_or_copy_file(dir / "a.jpg", dir / "c.jpg"); }, {folder()}},
      {"staged, then committed",
       [&]() -> zv::Status {
         ZV_TRY(zv::StagedFile staged, zv::stage_file_durably(dir / "d.jpg", "staged"));
         if (fs::exists(dir / "d.jpg")) return zv::fail("in place before its commit");
         return staged.commit();
       },
       {file(dir / "d.jpg"), folder()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zv::test_seams::start_recording_syncs();
    const zv::Status placed = c.place();
    // Recording stops before the result is judged, so a failed row cannot leave it switched on.
    EXPECT_EQ(zv::test_seams::stop_recording_syncs(), c.synced);
    ASSERT_TRUE(placed.ok()) << placed.error();
  }
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.jpg", "b.jpg", "c.jpg", "d.jpg"}));
  EXPECT_EQ(content_of(dir / "c.jpg"), "bytes");
  EXPECT_EQ(content_of(dir / "d.jpg"), "staged");

  ASSERT_TRUE(zv::write_file_atomically(dir / "other", "other bytes").ok());
  for (const auto& refused : {zv::place_file_durably(dir / "b.jpg", "new"),
                              zv::place_copy_durably(dir / "other", dir / "b.jpg")})
    EXPECT_EQ(refused.error(), "File exists (os error 17)");
  EXPECT_EQ(content_of(dir / "b.jpg"), "bytes");
  ASSERT_TRUE(zv::place_copy_durably(dir / "other", dir / "b.jpg", zv::Existing::Replace).ok());
  EXPECT_EQ(content_of(dir / "b.jpg"), "other bytes");
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"a.jpg", "b.jpg", "c.jpg", "d.jpg", "other"}));
  fs::remove_all(dir);
}

// Each folder made is entered into its parent on disk, from the top down; none twice.
TEST(Files, FoldersAreMadeDurably) {
  using Step = zv::test_seams::SyncStep;
  const fs::path dir = fs::temp_directory_path() / ("zv-mkdirs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  zv::test_seams::start_recording_syncs();
  // Three new folders mean three syncs of parents: dir for a, a for b, a/b for c. The second call
  // finds them all there and must add nothing.
  ASSERT_TRUE(zv::create_directories_durably(dir / "a/b/c").ok());
  ASSERT_TRUE(zv::create_directories_durably(dir / "a/b/c").ok());
  EXPECT_EQ(zv::test_seams::stop_recording_syncs(),
            (std::vector<Step>{{Step::Kind::Folder, dir},
                               {Step::Kind::Folder, dir / "a"},
                               {Step::Kind::Folder, dir / "a/b"}}));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  ASSERT_TRUE(zv::write_file_atomically(dir / "f", "x").ok());
  EXPECT_EQ(zv::create_directories_durably(dir / "f/g").error(), zv::os_error_text(ENOTDIR));
  fs::remove_all(dir);
}

TEST(Files, LinkOrCopyGivesANameOfItsOwnAndNeverReplaces) {
  const std::string tag = "zv-link-" + std::to_string(::getpid());
  const fs::path dir = fs::temp_directory_path() / tag;
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The flag says whether a hard link is expected, which can only exist within one file system.
  std::vector<std::pair<fs::path, bool>> targets{{dir / "second", true}};
  std::error_code ec;
  // /dev/shm is usually a file system in memory. It joins the targets only when its device number
  // differs from that of dir, so the copying case is left out on machines without it.
  const fs::path other = fs::path("/dev/shm") / tag;
  fs::remove_all(other, ec);
  struct stat here {
  }, there{};
  if (fs::is_directory("/dev/shm", ec) && fs::create_directory(other, ec) &&
      ::stat(dir.c_str(), &here) == 0 && ::stat(other.c_str(), &there) == 0 &&
      here.st_dev != there.st_dev)
    targets.emplace_back(other / "second", false);
  // The first round makes the name in each place; the second round below needs those files to be
  // there, to be refused and then replaced.
  for (const auto& [target, linked] : targets) {
    SCOPED_TRACE(target.string());
    ASSERT_TRUE(zv::write_file_atomically(dir / "first", "bytes").ok());
    ASSERT_TRUE(zv::link_or_copy_file(dir / "first", target).ok());
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((dir / "first").c_str(), &a), 0);
    ASSERT_EQ(::stat(target.c_str(), &b), 0);
    // Inode numbers repeat between file systems, so the device has to match as well.
    EXPECT_EQ(a.st_ino == b.st_ino && a.st_dev == b.st_dev, linked);
    fs::remove(dir / "first");
    EXPECT_EQ(content_of(target), "bytes");
    EXPECT_EQ(names_in(target.parent_path()).size(), 1u);
  }
  for (const auto& [target, linked] : targets) {
    SCOPED_TRACE(target.string());
    ASSERT_TRUE(zv::write_file_atomically(dir / "first", "other bytes").ok());
    auto r = zv::link_or_copy_file(dir / "first", target);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "File exists (os error 17)");
    EXPECT_EQ(content_of(target), "bytes");
    ASSERT_TRUE(zv::copy_file_durably(dir / "first", target).ok());
    EXPECT_EQ(content_of(target), "other bytes");
    auto missing = zv::link_or_copy_file(dir / "absent", target.parent_path() / "third");
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(target.parent_path() / "third"));
    fs::remove(dir / "first");
    EXPECT_EQ(names_in(target.parent_path()).size(), 1u);
  }
  // A full disk reads as one.
  EXPECT_EQ(zv::file_error_text(ENOSPC), "disque plein (" + zv::os_error_text(ENOSPC) + ")");
  // An exhausted quota reads as a full disk, while EACCES keeps the plain system text.
  EXPECT_EQ(zv::file_error_text(EDQUOT), "disque plein (" + zv::os_error_text(EDQUOT) + ")");
  EXPECT_EQ(zv::file_error_text(EACCES), zv::os_error_text(EACCES));
  fs::remove_all(dir);
  fs::remove_all(other, ec);
}

// Run only by the test below, under strace: one durable staged file, then one that is not.
TEST(Files, DISABLED_StagedWritesUnderTrace) {
  const char* dir = std::getenv("ZV_STAGED_TRACE_DIR");
  ASSERT_NE(dir, nullptr);
  // Durable comes first, which fixes the order of the steps that the tracing test reads.
  for (const bool durable : {true, false}) {
    auto f = zv::StagedFile::create(fs::path(dir) / (durable ? "durable.txt" : "loose.txt"),
                                    {.durable = durable});
    ASSERT_TRUE(f.ok()) << f.error();
    ASSERT_TRUE(f->write("bytes").ok());
    ASSERT_TRUE(f->commit().ok());
  }
}

// A durable staged file survives a power cut whole or not at all: its content reaches the disk
// before the rename names it, and the folder after it, so that the new name stays.
TEST(Files, ADurableStagedFileIsSyncedBeforeAndAfterItsRename) {
  const fs::path dir = fs::temp_directory_path() / ("zv-trace-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path log = dir / "trace.log";
  // LeakSanitizer cannot run under a tracer.
  const std::string cmd =
      "ZV_STAGED_TRACE_DIR='" + dir.string() +
      "' ASAN_OPTIONS=detect_leaks=0 strace -f -qq -s 4096 -e "
      "trace=open,openat,linkat,close,fsync,fdatasync,rename,renameat,renameat2 -o '" +
      log.string() + "' /proc/" + std::to_string(::getpid()) +
      "/exe --gtest_also_run_disabled_tests "
      "--gtest_filter=Files.DISABLED_StagedWritesUnderTrace >/dev/null 2>&1";
  // The command runs this same program again through the /proc entry of this process, because
  // /proc/self in the new shell would name another one. -f follows child processes and threads,
  // and -s 4096 keeps long paths from being cut short. Without strace the command fails, and the
  // test with it.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  // What each sync reached, and where each rename stands, in the order of the calls.
  std::map<std::string, std::string> open_fds;  // descriptor -> path
  std::vector<std::string> steps;               // "sync <path>" or "rename <target>"
  // Group 1 is the path and group 2 the descriptor. A failed call ends in -1 and an error name, so
  // it does not match.
  const std::regex opened(R"re(open(?:at)?\((?:AT_FDCWD, )?"([^"]*)",.*\) = (\d+)$)re");
  // A temporary made unnamed (O_TMPFILE) takes its name by a link of its descriptor.
  const std::regex linked(
      R"re(linkat\(AT_FDCWD, "/proc/self/fd/(\d+)", AT_FDCWD, "([^"]*)".*\) = 0$)re");
  const std::regex closed(R"re(close\((\d+)\) += 0$)re");
  const std::regex synced(R"re(f(?:data)?sync\((\d+)\) += 0$)re");
  const std::regex renamed(
      R"re(rename(?:at2?)?\((?:AT_FDCWD, )?"[^"]*", (?:AT_FDCWD, )?"([^"]*)".*\) = 0$)re");
  std::ifstream in(log);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    // Lines may begin with a process id, hence a search and not a match of the whole line.
    if (std::regex_search(line, m, opened)) {
      open_fds[m[2]] = m[1];
    } else if (std::regex_search(line, m, linked)) {
      // The open recorded only the folder for such a file, so the link's name takes its place, and
      // a later sync is listed under it.
      open_fds[m[1]] = m[2];
    } else if (std::regex_search(line, m, closed)) {
      open_fds.erase(m[1]);
    } else if (std::regex_search(line, m, synced)) {
      steps.push_back("sync " + fs::path(open_fds[m[1]]).filename().string());
    } else if (std::regex_search(line, m, renamed)) {
      steps.push_back("rename " + fs::path(m[1].str()).filename().string());
    }
  }
  // The durable file: its temporary synced, renamed, then the folder synced; the other one
  // renamed without a sync.
  ASSERT_EQ(steps.size(), 4u) << ::testing::PrintToString(steps);
  // The numbers vary from run to run, a process id among them, so the temporary's name is matched
  // by its shape.
  EXPECT_TRUE(std::regex_match(steps[0], std::regex(R"(sync durable\.txt\.tmp\.\d+\.\d+)")))
      << steps[0];
  EXPECT_EQ(steps[1], "rename durable.txt");
  EXPECT_EQ(steps[2], "sync " + dir.filename().string());
  EXPECT_EQ(steps[3], "rename loose.txt");
  fs::remove_all(dir);
}

// Ranges of an open file land in order, from their own offsets, and a range that runs past the
// source's end fails instead of leaving a short file looking whole.
TEST(Files, StagedFileCopiesRangesOfAnOpenFile) {
  const fs::path dir = fs::temp_directory_path() / ("zv-ranges-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string bytes(300000, '\0');
  // Steps of 7 alone would repeat every 26 bytes; adding i / 251 shifts the pattern, so that byte
  // 234 is 'a' and byte 260 is 'b'. A range taken from a slightly wrong offset then compares
  // unequal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + (i * 7 + i / 251) % 26);
  { std::ofstream(dir / "source.bin", std::ios::binary) << bytes; }
  // The unnamed stream above closed at the end of its statement, so the bytes are written by now.
  const int in = ::open((dir / "source.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  auto strerror_text = [](int e) { return std::string(std::strerror(e)); };
  {
    auto f =
        zv::StagedFile::create(dir / "out.bin", {.durable = false, .describe = +strerror_text});
    ASSERT_TRUE(f.ok()) << f.error();
    // 250000 and 50000 end exactly at the source's last byte, which is still within range. The
    // next range goes back to offset 7, so the output follows the calls and not the offsets.
    ASSERT_TRUE(f->copy_range(in, 250000, 50000).ok());
    ASSERT_TRUE(f->write("|").ok());
    ASSERT_TRUE(f->copy_range(in, 7, 70000).ok());
    ASSERT_TRUE(f->copy_range(in, 0, 0).ok());
    ASSERT_TRUE(f->commit().ok());
  }
  EXPECT_EQ(content_of(dir / "out.bin"), bytes.substr(250000) + "|" + bytes.substr(7, 70000));
  EXPECT_EQ(::lseek(in, 0, SEEK_CUR), 0);  // the source's own position untouched
  {
    auto f = zv::StagedFile::create(dir / "short.bin", {.describe = +strerror_text});
    ASSERT_TRUE(f.ok());
    // 299000 and 2000 reach for byte 301000 of a file of 300000; the missing 1000 must come out as
    // EIO.
    EXPECT_EQ(f->copy_range(in, 299000, 2000).error(), std::strerror(EIO));
  }
  EXPECT_FALSE(fs::exists(dir / "short.bin"));
  ::close(in);
  fs::remove_all(dir);
}

TEST(Files, TemporariesOfKilledWritersGoOthersStay) {
  const fs::path dir = fs::temp_directory_path() / ("zv-leftovers-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // A folder named like a temporary: the sweep removes regular files alone, so it has to stay.
  fs::create_directories(dir / "g.jpg.tmp.1.2");
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // What a killed writer leaves: both forms, unlocked.
  const std::set<std::string> abandoned{"a.jpg.tmp.4194301.0", ".b.pdf." + uuid + ".tmp"};
  // Other names, a folder and a link of the same form, and the file the link names.
  const std::set<std::string> others{
      "c.jpg.tmp",         "d.tmp.1.x", "e.jpg.part", ".tmp.1.2",      ".f." + uuid + ".tmp.bak",
      "." + uuid + ".tmp", "keep.jpg",  "x.tmp.12",   "g.jpg.tmp.1.2", "h.jpg.tmp.3.4"};
  // Plain writes: no staged file has been written into the folder yet.
  auto put = [&](const std::string& n) { std::ofstream(dir / n) << "x"; };
  for (const auto& n : abandoned) put(n);
  // Near misses: .tmp.1.2 has no target before its .tmp, the uuid with a dot but no target has 41
  // characters where the form needs at least 43, and d.tmp.1.x does not end in digits.
  for (const auto& n : others)
    if (n != "g.jpg.tmp.1.2" && n != "h.jpg.tmp.3.4") put(n);
  // The sweep opens with O_NOFOLLOW, so this link fails to open and both it and keep.jpg survive.
  ASSERT_EQ(::symlink((dir / "keep.jpg").c_str(), (dir / "h.jpg.tmp.3.4").c_str()), 0);

  // A living writer's temporaries of both forms stay, and its commit still lands.
  auto live = zv::StagedFile::create(dir / "live.jpg");
  auto hidden =
      zv::StagedFile::create(dir / "live.pdf", {.temp = zv::hidden_temp_beside(dir / "live.pdf")});
  ASSERT_TRUE(live.ok() && hidden.ok());
  // The first write into the folder swept it already.
  std::set<std::string> expected = others;
  expected.insert(live->temp_path().filename().string());
  expected.insert(hidden->temp_path().filename().string());
  EXPECT_EQ(names_in(dir), expected);
  // The automatic sweep remembers the folder and does not come back, so these wait for the
  // explicit call.
  for (const auto& n : abandoned) put(n);
  // Both writers live in this process, but flock belongs to the open file description: the sweep's
  // own open cannot take the lock and leaves their temporaries alone.
  EXPECT_EQ(zv::remove_stale_staged_temporaries(dir), abandoned.size());
  EXPECT_EQ(names_in(dir), expected);
  ASSERT_TRUE(live->write("new").ok());
  ASSERT_TRUE(live->commit().ok());
  // Nothing was written to hidden, and an empty staged file commits all the same.
  ASSERT_TRUE(hidden->commit().ok());
  EXPECT_EQ(content_of(dir / "live.jpg"), "new");
  EXPECT_EQ(content_of(dir / "keep.jpg"), "x");
  expected = others;
  expected.insert({"live.jpg", "live.pdf"});
  EXPECT_EQ(names_in(dir), expected);
  EXPECT_EQ(zv::remove_stale_staged_temporaries(dir), 0u);
  fs::remove_all(dir);
}
