/*
 * Checks the headless clipboard's record of what was written, and the text forms of a file list.
 */
#include "zelvio/host/clipboard.h"

#include <gtest/gtest.h>

namespace zv::host {
namespace {

TEST(Clipboard, HeadlessRecordsTheWriteAndRefusesIncompleteContent) {
  // A 2 by 2 picture needs 12 bytes at three per pixel; 11 is one short.
  EXPECT_FALSE(clipboard_set_image_and_file(Bytes(2 * 2 * 3 - 1), 2, 2, "/x.jpg"));
  EXPECT_FALSE(clipboard_set_image_and_file(Bytes(), 0, 0, "/x.jpg"));
  EXPECT_FALSE(clipboard_set_files({}));
  ASSERT_TRUE(clipboard_set_image_and_file(Bytes(2 * 2 * 3, 9), 2, 2, "/x y.jpg"));
  auto w = recorded_clipboard();
  ASSERT_TRUE(w && w->picture);
  EXPECT_EQ(w->picture->width, 2u);
  EXPECT_EQ(w->files, std::vector<std::filesystem::path>{"/x y.jpg"});
  ASSERT_TRUE(clipboard_set_files({"/a", "/b"}));
  // Writing files alone drops the earlier picture.
  EXPECT_FALSE(recorded_clipboard()->picture);
  EXPECT_EQ(clipboard_copied_files({"/a", "/é"}), "copy\nfile:///a\nfile:///%C3%A9");
  EXPECT_EQ(clipboard_uri_list({"/a"}), "file:///a\r\n");
}

}  // namespace
}  // namespace zv::host
