/*
 * Checks the upload helpers one by one, with no server or socket. Name cleaning, boundary parsing
 * and part extraction are driven by tables of input and expected result. The last test uses a real
 * folder and passes the output of safe_upload_file_name on to write_upload_exclusively, the same
 * chain a real upload takes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "server_internal.h"

namespace zv::ws_server {
namespace {

TEST(SafeUploadFileName, KeepsOnlyAPlainNameWithAPhotoExtension) {
  // The folder need not exist: the name check only does path arithmetic and never touches the
  // disk.
  const std::filesystem::path dir = "/data/mobile_uploads";
  const std::string stamp = "20250114_093015_042";
  struct Case {
    std::string received, safe;
  } cases[] = {
      {"IMG_0001.HEIC", "IMG_0001.HEIC"},
      {"../../x.jpg", "x.jpg"},
      {"..\\..\\win.png", "win.png"},
      {"my photo (1).jpg", "myphoto1.jpg"},
      {".hidden.png", "hidden.png"},
      {"scan.pdf", "photo.jpg"},
      {"noext", "photo.jpg"},
      {"trailing.", "photo.jpg"},
      {"", "photo.jpg"},
      {"..", "photo.jpg"},
      {"PHOTO.JPG", "PHOTO.JPG"},
      {"photo.jpeg", "photo.jpeg"},
      {std::string(60, 'a') + ".jpg", std::string(60, 'a') + ".jpg"},  // 64 bytes
      {std::string(61, 'a') + ".jpg", "photo.jpg"},                    // 65 bytes
      {"é.dng", "photo.jpg"},  // the letter goes, then the leading dot: no extension left
  };
  for (const auto& c : cases) {
    // The stamp is passed in rather than read from the clock, so the expected names are constant.
    auto n = safe_upload_file_name(dir, c.received, stamp);
    // ASSERT rather than EXPECT, because the next lines dereference n.
    ASSERT_TRUE(n) << c.received;
    EXPECT_EQ(n->final_name, stamp + "_" + c.safe) << c.received;
    EXPECT_EQ(n->full_path, dir / (stamp + "_" + c.safe)) << c.received;
  }
  // The real stamp changes on each run, so only its length is compared: 8 + 1 + 6 + 1 + 3 = 19
  // characters.
  EXPECT_EQ(upload_time_stamp().size(), stamp.size());
}

// The key is matched in lower case only, so BOUNDARY= counts as no boundary. Blanks are trimmed
// outside the quotes but kept inside them.
TEST(MultipartBoundary, IsUnquotedAndEndsAtTheNextParameter) {
  struct Case {
    const char* content_type;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"multipart/form-data; boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; boundary=abc; charset=utf-8", "abc"},
      {"multipart/form-data; boundary= abc ", "abc"},
      {"multipart/form-data; BOUNDARY=abc", std::nullopt},
      {"image/jpeg", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(multipart_boundary(c.content_type), c.boundary) << c.content_type;
}

TEST(ExtractMultipartPhoto, TakesTheFirstPartAndFallsBackToTheWholeBody) {
  // Builds a one-part body. The line break before the closing delimiter belongs to the delimiter,
  // so it must not show up in the extracted data.
  auto body = [](const std::string& headers, const std::string& data) {
    return "--XX\r\n" + headers + "\r\n\r\n" + data + "\r\n--XX--\r\n";
  };
  const std::string disposition =
      "Content-Disposition: form-data; name=\"photo\"; filename=\"IMG_0001.HEIC\"";
  // Data such as "zz!" holds a character outside the base64 alphabet, which keeps the decoder out
  // of rows that are about names. "aGVsbG9=" decodes to "hello" but would be encoded as
  // "aGVsbG8=", so it stays raw.
  struct Case {
    const char* what;
    std::string body;
    std::string name, data;
  } cases[] = {
      {"quoted file name, raw bytes",
       body(disposition + "\r\nContent-Type: image/heic", std::string("\xff\xd8\x00\x01", 4)),
       "IMG_0001.HEIC", std::string("\xff\xd8\x00\x01", 4)},
      {"base64 part is decoded", body(disposition, "aGVsbG8="), "IMG_0001.HEIC", "hello"},
      {"bad padding stays raw", body(disposition, "aGVsbG8"), "IMG_0001.HEIC", "aGVsbG8"},
      {"stray bits stay raw", body(disposition, "aGVsbG9="), "IMG_0001.HEIC", "aGVsbG9="},
      {"unquoted name ends at ;",
       body("content-disposition: form-data; filename=a.png; x=1", "zz!"), "a.png", "zz!"},
      {"no filename", body("Content-Disposition: form-data; name=\"f\"", "zz!"), "photo.jpg",
       "zz!"},
      {"empty part", body(disposition, ""), "IMG_0001.HEIC", ""},
      {"no delimiter", "just bytes", "photo.jpg", "just bytes"},
      {"no end of headers", "--XX\r\nContent-Disposition: x\r\n", "photo.jpg",
       "--XX\r\nContent-Disposition: x\r\n"},
      {"no closing delimiter", "--XX\r\n" + disposition + "\r\n\r\ntail!", "IMG_0001.HEIC",
       "tail!"},
  };
  for (const auto& c : cases) {
    auto [name, data] = extract_multipart_photo(c.body, "XX");
    EXPECT_EQ(name, c.name) << c.what;
    EXPECT_EQ(data, c.data) << c.what;
  }
}

TEST(WriteUploadExclusively, AGivenNameTakenInTheSameMillisecondGetsANumber) {
  // The process id keeps test processes running at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("zv-upload-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto name = safe_upload_file_name(dir, "IMG_1.jpg", "20250114_093015_042");
  ASSERT_TRUE(name);
  std::vector<std::string> written;
  // The same name is written three times. Reading each file back shows that no later write
  // replaced an earlier one.
  for (const char* bytes : {"first", "second", "third"}) {
    auto w = write_upload_exclusively(*name, bytes);
    ASSERT_TRUE(w) << w.error();
    written.push_back(w->final_name);
    std::ifstream in(w->full_path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  }
  EXPECT_EQ(written, (std::vector<std::string>{"20250114_093015_042_IMG_1.jpg",
                                               "20250114_093015_042_IMG_1-2.jpg",
                                               "20250114_093015_042_IMG_1-3.jpg"}));
  // With the folder gone the name is still free, so the write gets as far as creating its
  // temporary file and must hand that error back instead of trying further numbers.
  std::filesystem::remove_all(dir);
  auto gone = write_upload_exclusively(*name, "x");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zv::ws_server
