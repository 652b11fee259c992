// The import routine on a real catalogue with real files: JPEGs with EXIF orientations, a
// PNG, a DNG through the real decoder program, a duplicate, refused and unreadable files.
#include "zelvio/ingest/import_routine.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/files.h"
#include "zelvio/core/test_seams.h"
#include "zelvio/host/builder.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/jpeg_encode.h"

namespace zv::ingest {
namespace {

namespace fs = std::filesystem;

// The seed sets the pixel pattern and with it the file's bytes. Tests that want several separate
// photos pass different seeds, since equal content is treated as a duplicate.
fs::path write_jpeg(const fs::path& p, std::uint32_t w, std::uint32_t h, int seed = 7) {
  // The cast widens the product before it is computed, so large sizes do not wrap in 32 bits.
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = std::uint8_t((i * seed) % 251);
  auto jpeg = imaging::encode_jpeg(rgb, w, h, 90);
  EXPECT_TRUE(jpeg) << jpeg.error();
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete when its path
  // is returned.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
  return p;
}

// Also writes the cut pictures' bytes; the string's full size is written, zero bytes included.
void write_text(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Gives the status from std::system; 0 means that the command ran and succeeded.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// An RGB PNG, written by Python's standard library (no image library needed).
void write_png(const fs::path& p, int w, int h) {
  // write_text creates the folder for the script, and the picture is written into that same
  // folder.
  const fs::path script = p.parent_path() / "png.py";
  // A row is a filter byte 0 followed by w * 3 samples, and a chunk is length, type, data and a
  // CRC over type and data. At 40 x 30 that makes 30 * 121 = 3630 bytes before compression.
  write_text(script, R"(import struct, sys, zlib
w, h, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
raw = b''.join(b'\0' + bytes((x * 5 + y) % 256 for x in range(w * 3)) for y in range(h))
open(out, 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))
                      + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
)");
  // A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_EQ(run("/usr/bin/python3 '" + script.string() + "' " + std::to_string(w) + " " +
                std::to_string(h) + " '" + p.string() + "'"),
            0);
  fs::remove(script);
}

// An uncompressed RGB TIFF in strips of 8 rows, its directory before the pixels (as cameras and
// scanners write it) or after them (as libtiff does).
void write_tiff(const fs::path& p, int w, int h, bool directory_first) {
  const fs::path script = p.parent_path() / "tiff.py";
  // Offsets for 120 x 90: 12 strips, the last of 2 rows, 32400 pixel bytes, a directory of 126
  // bytes and arrays of 102. With the directory first it sits at 8, the arrays at 134 and the
  // pixels at 236; otherwise the pixels are at 8, the arrays at 32408 and the directory at 32510.
  // Both files have 32636 bytes.
  write_text(script, R"(import struct, sys
w, h, first, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == '1', sys.argv[4]
rows = 8
strips = [b''.join(bytes((x * 7 + y) % 256 for x in range(w * 3)) for y in range(y0, min(y0 + rows, h)))
          for y0 in range(0, h, rows)]
n = len(strips)
tags = 10
ifd_size = 2 + 12 * tags + 4
extra = 6 + 8 * n
data_size = sum(len(s) for s in strips)
ifd = 8 if first else 8 + data_size + extra
arrays = ifd + ifd_size if first else 8 + data_size
data = arrays + extra if first else 8
offsets, at = [], data
for s in strips:
    offsets.append(at)
    at += len(s)
def entry(tag, kind, count, value):
    return struct.pack('<HHII', tag, kind, count, value) if kind == 4 or count > 1 else         struct.pack('<HHIHH', tag, kind, count, value, 0)
entries = [entry(256, 3, 1, w), entry(257, 3, 1, h), entry(258, 3, 3, arrays), entry(259, 3, 1, 1),
           entry(262, 3, 1, 2), entry(273, 4, n, arrays + 6), entry(277, 3, 1, 3),
           entry(278, 3, 1, rows), entry(279, 4, n, arrays + 6 + 4 * n), entry(284, 3, 1, 1)]
directory = struct.pack('<H', tags) + b''.join(entries) + struct.pack('<I', 0)
blocks = struct.pack('<3H', 8, 8, 8) + struct.pack('<%dI' % n, *offsets) +     struct.pack('<%dI' % n, *[len(s) for s in strips])
pixels = b''.join(strips)
body = directory + blocks + pixels if first else pixels + blocks + directory
open(out, 'wb').write(b'II*\0' + struct.pack('<I', ifd) + body)
)");
  ASSERT_EQ(run("/usr/bin/python3 '" + script.string() + "' " + std::to_string(w) + " " +
                std::to_string(h) + (directory_first ? " 1 '" : " 0 '") + p.string() + "'"),
            0);
  fs::remove(script);
}

// Source tree and build tree, found from this file and from the test binary.
fs::path source_root() { return fs::path(ZELVIO_SOURCE_DIR); }
// The environment variable wins; otherwise the path is taken relative to the folder of the running
// test program. SetUp resolves the ".." parts before passing it on.
fs::path decoder_program() {
  if (const char* e = getenv("ZELVIO_RAW_DECODER_EXE")) return e;
  return fs::canonical("/proc/self/exe").parent_path() / "../../zelvio/zelvio-raw-decoder";
}

// A Bayer DNG made by the end-to-end tests' fixtures: `cfa` is the rest of write_cfa_dng's
// arguments, in Python.
void write_dng(const fs::path& p, const std::string& cfa) {
  // The cd lets Python find the dng_fixtures module in its working folder. The text of cfa is
  // pasted into the call as it stands, so it must be valid Python without double quotes.
  ASSERT_EQ(run("cd '" + (source_root() / "tests/e2e").string() +
                "' && /usr/bin/python3 -c \"import numpy, dng_fixtures; "
                "dng_fixtures.write_cfa_dng('" +
                p.string() + "', " + cfa + ")\""),
            0);
}

// Gives a test a real catalogue in a folder of its own, with two patients and the session s1 of
// p1, and records the import's events in the order they arrive. The helpers read that record,
// query the catalogue or count the files under a session, so a test can compare the three views of
// one import.
class ImportRoutineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter separates the tests of one process and the process id separates processes
    // running side by side.
    static std::atomic<int> n{0};
    dir = fs::temp_directory_path() /
          ("zv-import-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(dir);
    // Home, data, cache and temporary folders are moved inside dir, so code that finds them
    // through the environment writes there and TearDown removes the result with the rest.
    for (const char* v :
         {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "ProgramData", "TMPDIR"}) {
      fs::create_directories(dir / v);
      setenv(v, (dir / v).c_str(), 1);
    }
    setenv("ZELVIO_RAW_DECODER_EXE", fs::weakly_canonical(decoder_program()).c_str(), 1);
    root = dir / "Catalogue";
    auto m = catalog::CatalogManager::create(catalog::new_catalog_config(root));
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(catalog::install_catalog(state, *m));
    for (const char* e : {"ingest:import_start", "ingest:progress", "ingest:duplicate",
                          "ingest:done", "ingest:error", "ingest:busy", "ingest:import_complete"})
      app().listen(e, [this, name = std::string(e)](const json& payload) {
        std::lock_guard g(events_m);
        events.emplace_back(name, payload);
        // Runs with events_m held, so a test's on_event must not call names() or last(): they take
        // the same mutex and would wait for ever.
        if (on_event) on_event(name, payload);
      });
    exec("INSERT INTO patients (id, nom, prenom) VALUES ('p1', 'Tavernel', 'Aurèle')");
    exec("INSERT INTO patients (id, nom, prenom) VALUES ('p2', 'Morvan', 'Ilse')");
    exec("INSERT INTO sessions (id, patient_id, title) VALUES ('s1', 'p1', 'Bilan')");
  }
  void TearDown() override {
    (void)catalog::install_catalog(state, nullptr);
    unsetenv("ZELVIO_RAW_DECODER_EXE");
    // The next SetUp asks for the temporary folder, and temp_directory_path() throws if TMPDIR
    // still names the one deleted below.
    unsetenv("TMPDIR");
    fs::remove_all(dir);
  }

  host::App app() const { return builder.app(); }
  // Needs an installed catalogue, since the pointer is followed without a check. The lock is held
  // just while the reference is fetched.
  sql::Db& db() { return (*state.inner.lock_ignoring_poison())->conn; }
  void exec(const std::string& sql, const sql::Params& p = {}) {
    auto r = db().execute(sql, p);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // A failed query marks the test as failed and returns an empty T, so the test runs on to its
  // other checks.
  template <class T = std::int64_t>
  T value(const std::string& sql, const sql::Params& p = {}) {
    auto r = db().query_value<T>(sql, p);
    EXPECT_TRUE(r) << sql << ": " << r.error();
    return r ? *r : T{};
  }
  Result<std::vector<ImportedPhoto>> import(const std::vector<fs::path>& paths,
                                            std::optional<bool> recursive = std::nullopt,
                                            const std::string& patient = "p1",
                                            const std::string& session = "s1") {
    std::vector<std::string> p;
    for (const auto& x : paths) p.push_back(x.string());
    return import_files(app(), p, patient, session, recursive, std::nullopt, state);
  }
  std::vector<std::string> names() {
    std::lock_guard g(events_m);
    std::vector<std::string> out;
    // Cuts off "ingest:", which is 7 characters long.
    for (const auto& e : events) out.push_back(e.first.substr(7));
    return out;
  }
  json last(const std::string& name) {
    std::lock_guard g(events_m);
    // Searches from the end, so after several imports in one test the latest event is found; a
    // null value means none was sent.
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->first == name) return it->second;
    return nullptr;
  }
  // Files under the session's folders, as "raw/…" etc.
  std::size_t files_in(const std::string& sub, const std::string& session = "s1") {
    const fs::path d = root / "media/patients/p1/sessions" / session / sub;
    // Iterating a missing folder would throw. Counting it as 0 lets a test check a session whose
    // folders were never made.
    if (!fs::exists(d)) return 0;
    return std::size_t(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }

  host::Builder builder;
  fs::path dir, root;
  catalog::CatalogState state;
  std::mutex events_m;
  std::vector<std::pair<std::string, json>> events;
  std::function<void(const std::string&, const json&)> on_event;
};

// Of the nine paths six are tried: three go in, one is a duplicate and two fail. notes.txt and
// README are skipped for their extension, and absent.jpg appears in no count.
TEST_F(ImportRoutineTest, MixedBatchGivesRowsFilesAndTheExactEvents) {
  const fs::path in = dir / "in";
  const fs::path turned = write_jpeg(in / "IMG_1.JPG", 64, 48);
  // The "#" makes exiftool take 6 as the stored number. Orientation 6 is a quarter turn, so the 64
  // x 48 pixels stand upright as 48 x 64.
  ASSERT_EQ(run("exiftool -q -overwrite_original -Orientation#=6 -DateTimeOriginal='2024:05:03 "
                "14:02:11' '" +
                turned.string() + "'"),
            0);
  // Copied after exiftool has rewritten the original, so both files hold the same bytes.
  fs::copy_file(turned, in / "copie.jpg");
  write_png(in / "b.png", 40, 30);
  write_dng(in / "shot.dng", "numpy.full((32, 48), 2000, dtype=numpy.uint16), white=4095");
  // A .bmp is counted among the pictures and then refused with an error, whereas .txt is merely
  // skipped.
  write_text(in / "scan.bmp", "BM not really");
  write_text(in / "casse.jpg", "this is no jpeg");
  write_text(in / "notes.txt", "x");
  write_text(in / "README", "x");

  auto r =
      import({in / "IMG_1.JPG", in / "copie.jpg", in / "b.png", in / "shot.dng", in / "scan.bmp",
              in / "casse.jpg", in / "notes.txt", in / "README", in / "absent.jpg"});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);

  // A progress event comes before the outcome of each of the six files, in the order the paths
  // were given.
  EXPECT_EQ(names(),
            (std::vector<std::string>{"import_start", "progress", "done", "progress", "duplicate",
                                      "progress", "done", "progress", "done", "progress", "error",
                                      "progress", "error", "import_complete"}));
  std::vector<int> progress;
  {
    std::lock_guard g(events_m);
    for (const auto& e : events)
      if (e.first == "ingest:progress") progress.push_back(e.second["progress"].get<int>());
  }
  // The share of files already finished, rounded down: for the second file 1 * 100 / 6 = 16. The
  // value 100 is not sent; import_complete marks the end.
  EXPECT_EQ(progress, (std::vector<int>{0, 16, 33, 50, 66, 83}));
  EXPECT_EQ(last("ingest:import_start"), (json{{"total", 6}, {"session_id", "s1"}}));
  // The extensions are expected in sorted order, "(" before ".", while the file names keep the
  // order of the input.
  EXPECT_EQ(last("ingest:import_complete"),
            (json{{"total", 6},
                  {"imported", 3},
                  {"duplicates", 1},
                  {"errors", 2},
                  {"session_id", "s1"},
                  {"skipped", 2},
                  {"skippedExtensions", {"(sans extension)", ".txt"}},
                  {"skippedFiles", {"notes.txt", "README"}}}));
  const json dup = last("ingest:duplicate");
  EXPECT_EQ(dup["filename"], "copie.jpg");
  // The event names the photo already filed by its content hash, not by its id.
  EXPECT_EQ(dup["duplicate_of"], value<std::string>("SELECT raw_content_hash FROM photos WHERE "
                                                    "original_filename = 'IMG_1.JPG'"));
  EXPECT_EQ(last("ingest:error")["filename"], "casse.jpg");
  {
    std::lock_guard g(events_m);
    // Index 10 is the fifth file's outcome, scan.bmp; last() would give the later error of
    // casse.jpg.
    EXPECT_EQ(events[10].second["error"], "Format invalide: Extension non supportée: bmp");
  }

  // The turned JPEG: upright proxy, orientation and capture time stored, copy keeps "JPG".
  const ImportedPhoto& first = (*r)[0];
  EXPECT_EQ(first.filename, "IMG_1.JPG");
  EXPECT_EQ(first.width, 48u);
  EXPECT_EQ(first.height, 64u);
  EXPECT_EQ(first.exif["orientation"], 6);
  EXPECT_EQ(value<std::int64_t>("SELECT orientation FROM photos WHERE id = ?", {first.id}), 6);
  EXPECT_EQ(value<std::string>("SELECT captured_at_exif FROM photos WHERE id = ?", {first.id}),
            "2024-05-03T14:02:11+00:00");
  EXPECT_EQ(value<std::string>("SELECT raw_path FROM photos WHERE id = ?", {first.id}),
            "media/patients/p1/sessions/s1/raw/" + first.id + ".JPG");
  EXPECT_EQ(value<std::string>("SELECT proxy_path FROM photos WHERE id = ?", {first.id}),
            "media/patients/p1/sessions/s1/proxy/" + first.id + ".jpg");
  auto thumb = imaging::read_image_dimensions(first.thumb_path);
  ASSERT_TRUE(thumb) << thumb.error();
  // The thumbnail is upright too, and a picture this small is not enlarged.
  EXPECT_EQ(*thumb, (std::pair<std::uint32_t, std::uint32_t>{48, 64}));

  EXPECT_EQ(value<std::string>("SELECT mime_type FROM photos WHERE original_filename = 'b.png'"),
            "image/png");
  EXPECT_EQ(
      value<std::string>("SELECT mime_type || ' ' || width || 'x' || height FROM photos WHERE "
                         "original_filename = 'shot.dng'"),
      "image/x-raw 48x32");

  // No file without a row: the duplicate's and the broken file's files are gone.
  EXPECT_EQ(value("SELECT COUNT(*) FROM photos"), 3);
  for (const char* sub : {"raw", "proxy", "thumbs"}) EXPECT_EQ(files_in(sub), 3u) << sub;
  // Turns a photo's row into the number of its three paths that have no file. The paths are stored
  // relative to the catalogue folder, hence the join with root.
  auto missing = db().query_all("SELECT raw_path, proxy_path, thumb_path FROM photos", {},
                                [&](const sql::Row& row) {
                                  int n = 0;
                                  for (int i = 0; i < 3; ++i)
                                    n += !fs::exists(root / *row.get<std::string>(i));
                                  return n;
                                });
  ASSERT_TRUE(missing);
  for (int m : *missing) EXPECT_EQ(m, 0);
  // The record of the photos' files went with the import's end.
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_FALSE(e.path().filename().string().starts_with("pending-")) << e.path();
  // The source files are left as they were.
  EXPECT_TRUE(fs::exists(in / "notes.txt"));
  EXPECT_TRUE(fs::exists(in / "IMG_1.JPG"));
}

// Once a photo is reported its caller may remove the source: the copy in raw/ and its name
// there must already be on disk.
TEST_F(ImportRoutineTest, TheOriginalIsOnDiskBeforeThePhotoIsReported) {
  using Step = test_seams::SyncStep;
  std::vector<Step> before_done;
  std::string id;
  // Recording stops inside the event itself, so before_done holds the syncs made up to the report
  // and none that came after it.
  on_event = [&](const std::string& name, const json& p) {
    if (name != "ingest:done") return;
    before_done = test_seams::stop_recording_syncs();
    id = p["id"].get<std::string>();
  };
  // Started after SetUp has built the catalogue, which keeps that work out of the record.
  test_seams::start_recording_syncs();
  auto r = import({write_jpeg(dir / "in/a.jpg", 20, 10)});
  (void)test_seams::stop_recording_syncs();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  const fs::path raw = root / "media/patients/p1/sessions/s1/raw";
  // Gives the position of a step, or the size of the list if it is missing; "less than size" below
  // therefore means "was recorded".
  const auto at = [&](const Step& s) {
    return std::size_t(std::find(before_done.begin(), before_done.end(), s) - before_done.begin());
  };
  const std::size_t file = at({Step::Kind::File, raw / (id + ".jpg")});
  const std::size_t folder = at({Step::Kind::Folder, raw});
  EXPECT_LT(file, before_done.size()) << "the copy is not synced";
  EXPECT_LT(folder, before_done.size()) << "raw/ is not synced";
  // The folder's sync makes the copy's name last, so it counts only if it comes after the file's.
  EXPECT_LT(file, folder) << "raw/ synced before the copy took its name";
  EXPECT_LT(at({Step::Kind::Folder, raw.parent_path()}), before_done.size())
      << "the new raw/ is not entered into its session's folder on disk";
}

// A picture whose data stops early is refused by name and left where it is, for a caller to
// keep; nothing of it enters the session.
TEST_F(ImportRoutineTest, ACutPictureIsRefusedAsIncomplete) {
  const fs::path whole_jpeg = write_jpeg(dir / "whole/a.jpg", 400, 300);
  write_png(dir / "whole/a.png", 200, 150);
  write_tiff(dir / "whole/first.tif", 120, 90, true);
  write_tiff(dir / "whole/last.tif", 120, 90, false);
  write_dng(dir / "whole/shot.dng",
            "numpy.arange(64 * 96, dtype=numpy.uint16).reshape(64, 96) % 4000");
  // The two TIFF layouts break in different ways. Cut at 60 percent, last.tif has lost its
  // directory, while first.tif still has it and lacks pixel strips. At 99 percent first.tif keeps
  // 32309 of 32636 bytes and misses 327 of the 720 bytes in its last strip.
  struct Case {
    fs::path whole;
    int percent;
  } cases[] = {{whole_jpeg, 30},
               {whole_jpeg, 60},
               {whole_jpeg, 90},
               {dir / "whole/a.png", 60},
               {dir / "whole/first.tif", 60},
               {dir / "whole/first.tif", 99},
               {dir / "whole/last.tif", 60},
               {dir / "whole/shot.dng", 60},
               {dir / "whole/shot.dng", 99}};
  for (const auto& c : cases) {
    // The limit of 16 MiB is far above the size of these small pictures.
    const std::string bytes = *read_regular_file(c.whole, 1 << 24);
    // Gives names such as cut30a.jpg or cut99first.tif, so a case has its own file and the refusal
    // text can be matched to it.
    const std::string name =
        "cut" + std::to_string(c.percent) + c.whole.stem().string() + c.whole.extension().string();
    SCOPED_TRACE(name);
    const fs::path cut = dir / "in" / name;
    // Multiplied before dividing, because percent / 100 alone would be 0 in whole numbers.
    write_text(cut, bytes.substr(0, bytes.size() * std::size_t(c.percent) / 100));
    std::vector<FileResult> outcomes;
    // The returned list holds imported photos and says nothing of a refused file; outcomes
    // receives an entry for it.
    auto r = import_files(app(), {cut.string()}, "p1", "s1", std::nullopt, std::nullopt, state,
                          &outcomes);
    // A refused picture does not fail the call: the result is a success with an empty list.
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->empty());
    const std::string refusal =
        "Fichier incomplet : « " + name + " » s'arrête avant la fin de l'image";
    EXPECT_EQ(last("ingest:error")["filename"], name);
    EXPECT_EQ(last("ingest:error")["error"], refusal);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].outcome, FileOutcome::Failed);
    EXPECT_EQ(outcomes[0].error, refusal);
    // The cut source must still be there at its full cut length.
    EXPECT_EQ(fs::file_size(cut), bytes.size() * std::size_t(c.percent) / 100);
  }
  EXPECT_EQ(value("SELECT COUNT(*) FROM photos"), 0);
  for (const char* sub : {"raw", "proxy", "thumbs"}) EXPECT_EQ(files_in(sub), 0u) << sub;
  // The whole pictures still go in.
  auto whole = import({whole_jpeg, dir / "whole/a.png", dir / "whole/first.tif",
                       dir / "whole/last.tif", dir / "whole/shot.dng"});
  // The same formats go in when uncut, which shows that the refusals above came from the missing
  // bytes.
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->size(), 5u);
}

TEST_F(ImportRoutineTest, FoldersRecursionAndEarlierImports) {
  const fs::path in = dir / "scan";
  // Different seeds, so that b.jpg is not taken for a duplicate of a.jpg.
  write_jpeg(in / "a.jpg", 20, 10, 5);
  write_jpeg(in / "sub/b.jpg", 20, 10, 11);

  // With recursion left unset, the folder's own level is read and sub/b.jpg stays out.
  auto flat = import({in});
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_EQ(flat->size(), 1u);
  auto deep = import({in}, true);
  ASSERT_TRUE(deep) << deep.error();
  ASSERT_EQ(deep->size(), 1u);  // a.jpg is already in the session
  EXPECT_EQ((*deep)[0].filename, "b.jpg");
  EXPECT_EQ(last("ingest:import_complete")["duplicates"], 1);
  // One proxy from each import; the duplicate a.jpg has added none.
  EXPECT_EQ(files_in("proxy"), 2u);

  // An empty list still creates the session, with all counts 0.
  auto none = import({}, std::nullopt, "p1", "nouvelle");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(value<std::string>("SELECT title FROM sessions WHERE id = 'nouvelle'"),
            "Session importée");
  EXPECT_TRUE(fs::is_directory(root / "media/patients/p1/sessions/nouvelle/thumbs"));
  EXPECT_EQ(last("ingest:import_complete")["total"], 0);
}

TEST_F(ImportRoutineTest, RefusedSessionsWriteNothing) {
  const fs::path f = write_jpeg(dir / "in/a.jpg", 20, 10);
  // The session's row still exists and is marked as deleted, which has to be refused rather than
  // treated as a new session.
  exec(
      "INSERT INTO sessions (id, patient_id, title, deleted_at) "
      "VALUES ('gone', 'p1', 'x', datetime('now'))");
  struct Case {
    std::string session, patient, message;
  } cases[] = {
      {"gone", "p1", "La séance ouverte a été supprimée : photo non rangée"},
      {"s1", "p2", "La séance ouverte n'appartient pas à ce patient : photo non rangée"},
  };
  // Both are refused for the whole call, with an error as the result instead of an event for a
  // file.
  for (const auto& c : cases) {
    auto r = import({f}, std::nullopt, c.patient, c.session);
    ASSERT_FALSE(r) << c.session;
    EXPECT_EQ(r.error(), c.message);
  }
  // Not even import_start was sent, so the refusal comes before the batch begins.
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(value("SELECT COUNT(*) FROM photos"), 0);

  (void)catalog::install_catalog(state, nullptr);
  // No catalogue is installed from here on, so db(), exec() and value() can no longer be used in
  // this test.
  auto closed = import({f});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "Catalogue non ouvert");
}

TEST_F(ImportRoutineTest, AFailedInsertLeavesNoFiles) {
  // The trigger lets reading and the other tables work and breaks just the insertion of a photo.
  exec("CREATE TRIGGER refus BEFORE INSERT ON photos BEGIN SELECT RAISE(ABORT, 'refusé'); END");
  auto r = import({write_jpeg(dir / "in/a.jpg", 20, 10)});
  // The failure belongs to one file: it shows in an error event and in the count, while the call
  // itself succeeds.
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(last("ingest:error")["error"], "Erreur insertion DB: refusé");
  EXPECT_EQ(last("ingest:import_complete")["errors"], 1);
  // The copy, the proxy and the thumbnail must not outlive the row that could not be written.
  for (const char* sub : {"raw", "proxy", "thumbs"}) EXPECT_EQ(files_in(sub), 0u) << sub;
}

TEST_F(ImportRoutineTest, ClosingTheCatalogueStopsTheBatchAndReportsWhatGotIn) {
  std::vector<fs::path> files;
  for (int i = 0; i < 3; ++i)
    files.push_back(write_jpeg(dir / "in" / ("f" + std::to_string(i) + ".jpg"), 20, 10, 3 + i));
  // This second owner keeps the manager alive while none is installed, so it can be put back for
  // the checks at the end.
  std::shared_ptr<catalog::CatalogManager> kept = *state.inner.lock_ignoring_poison();
  // Takes the catalogue away as soon as the first photo is reported, with two files still to come.
  on_event = [&](const std::string& name, const json&) {
    if (name == "ingest:done") (void)catalog::install_catalog(state, nullptr);
  };
  auto r = import(files);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Catalogue non ouvert");
  // The second file gets its progress event but no outcome, and the third is not begun.
  // import_complete is still sent with the one photo that went in, although the call returns an
  // error.
  EXPECT_EQ(names(), (std::vector<std::string>{"import_start", "progress", "done", "progress",
                                               "import_complete"}));
  EXPECT_EQ(last("ingest:import_complete")["imported"], 1);
  // value() reads through state, so the catalogue has to be back before the counts are checked.
  ASSERT_TRUE(catalog::install_catalog(state, kept));
  EXPECT_EQ(value("SELECT COUNT(*) FROM photos"), 1);
  for (const char* sub : {"raw", "proxy", "thumbs"}) EXPECT_EQ(files_in(sub), 1u) << sub;
}

// A camera's resend, what a kill left and a hot folder beside FTP: two imports of one picture
// into one session, both past their look at the session's hashes before either files it.
TEST_F(ImportRoutineTest, TwoCopiesImportedSideBySideAreFiledOnce) {
  const fs::path first = write_jpeg(dir / "in" / "IMG015.JPG", 40, 30, 9);
  fs::copy_file(first, dir / "in" / "IMG015 (1).JPG");
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  // Its own listener: the fixture's holds its lock while it runs.
  app().listen("ingest:import_start", [&](const json&) {
    // Holds an import at its start event until the other has reached it as well. The 30 s limit
    // keeps the test from hanging if the second never starts; the check on started then fails.
    std::unique_lock g(m);
    ++started;
    cv.notify_all();
    cv.wait_for(g, std::chrono::seconds(30), [&] { return started == 2; });
  });
  // One list per thread, so the two imports share no result and need no lock for it.
  std::vector<FileResult> outcomes[2];
  auto side = [&](int i, const fs::path& p) {
    // The index and path are copied into the thread because the parameters are gone once side()
    // returns.
    return std::thread([&, i, p] {
      auto r = import_files(app(), {p.string()}, "p1", "s1", std::nullopt, std::nullopt, state,
                            &outcomes[i]);
      EXPECT_TRUE(r) << r.error();
    });
  };
  std::thread a = side(0, first), b = side(1, dir / "in" / "IMG015 (1).JPG");
  a.join();
  b.join();
  EXPECT_EQ(started, 2);
  EXPECT_EQ(value("SELECT COUNT(*) FROM photos WHERE session_id = 's1'"), 1);
  // Which of the two imports wins is left open, so the outcomes are compared without regard to
  // order.
  std::multiset<FileOutcome> told;
  for (const auto& o : outcomes) {
    ASSERT_EQ(o.size(), 1u);
    told.insert(o[0].outcome);
  }
  EXPECT_EQ(told, (std::multiset<FileOutcome>{FileOutcome::Imported, FileOutcome::Duplicate}));
  // Either file may be the duplicate; both names begin with these six characters.
  EXPECT_EQ(last("ingest:duplicate")["filename"].get<std::string>().substr(0, 6), "IMG015");
  // The losing import must have removed whatever it had written, leaving one file of each sort.
  for (const char* sub : {"raw", "proxy", "thumbs"}) EXPECT_EQ(files_in(sub), 1u) << sub;
}

}  // namespace
}  // namespace zv::ingest
