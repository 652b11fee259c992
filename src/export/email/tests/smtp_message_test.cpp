/*
 * Checks the pieces an SMTP message is put together from: mailboxes, header text, MIME types,
 * message ids and attachment names, and also the recipe for e-mailed photos. A rule that runs
 * through the cases is that a line break inside a value must not end up as a raw line break in a
 * header: it is either refused or encoded.
 */
#include "smtp_message.h"

#include <gtest/gtest.h>

#include "photos.h"
#include "zelvio/core/base64.h"

namespace zv::email {
namespace {

TEST(Mailbox, ParsesAndRefuses) {
  // Blanks around the input and the name are dropped, as are the quotes around a name. Angle
  // brackets without a name are accepted, but a missing ">", a second "@" or a non-ASCII address
  // is refused.
  struct Case {
    std::string in;
    bool ok;
    std::string name, address;
  } cases[] = {
      {"lab@example.net", true, "", "lab@example.net"},
      {"  Labo Dupré <lab@example.net> ", true, "Labo Dupré", "lab@example.net"},
      {"\"Dupont, Jean\" <j.d+x@ex-ample.org>", true, "Dupont, Jean", "j.d+x@ex-ample.org"},
      {" <a@b.c>", true, "", "a@b.c"},
      {"bad", false, "", ""},
      {"@b.c", false, "", ""},
      {"a@", false, "", ""},
      {"a b@c.d", false, "", ""},
      {"a@b@c.d", false, "", ""},
      {"x@example.net\r\nRCPT TO:<z@e.org>", false, "", ""},
      {"Name\n <a@b.c>", false, "", ""},
      {"Name <a@b.c", false, "", ""},
      {"é@b.c", false, "", ""},
  };
  for (const auto& c : cases) {
    auto m = parse_mailbox(c.in);
    ASSERT_EQ(m.ok(), c.ok) << c.in;
    if (!c.ok) continue;
    // value_or lets an absent name and an empty one pass alike.
    EXPECT_EQ(m->name.value_or(""), c.name);
    EXPECT_EQ(m->address, c.address);
  }
}

TEST(HeaderText, ControlsAndAccentsOnlyInEncodedWords) {
  EXPECT_EQ(header_text("Photos du patient"), "Photos du patient");
  // The line break goes into the base64 text along with the rest, so the Bcc part cannot start a
  // header line of its own.
  const std::string injected = header_text("x\r\nBcc: y@example.org");
  EXPECT_EQ(injected.find('\n'), std::string::npos);
  EXPECT_EQ(injected, "=?utf-8?b?" + base64_encode("x\r\nBcc: y@example.org") + "?=");
  // Long accented text: every word at most 75 characters, cut between characters.
  std::string long_text;
  // 40 letters of two bytes make 80 bytes, or 108 base64 characters. That exceeds 75, so the text
  // has to be split over several words.
  for (int i = 0; i < 40; ++i) long_text += "é";
  const std::string enc = header_text(long_text);
  std::size_t start = 0;
  std::string decoded;
  while (start < enc.size()) {
    // Words are joined by a folded line break of three characters, which the step end + 3 below
    // skips.
    auto end = enc.find("\r\n ", start);
    const std::string word = enc.substr(start, end == std::string::npos ? end : end - start);
    EXPECT_LE(word.size(), 75u);
    // "=?utf-8?b?" takes 10 characters in front and "?=" 2 at the end, so the base64 text is the
    // word's size less 12.
    auto raw = base64_decode(word.substr(10, word.size() - 12));
    ASSERT_TRUE(raw);
    EXPECT_NE((*raw)[0] & 0xC0, 0x80);  // no word starts inside a character
    decoded.append(raw->begin(), raw->end());
    if (end == std::string::npos) break;
    start = end + 3;
  }
  EXPECT_EQ(decoded, long_text);
  EXPECT_EQ(format_mailbox({std::string("A\r\nB"), "a@b.c"}).find('\r'), std::string::npos);
  // A name with a comma must be quoted, as a bare comma separates addresses in a list.
  EXPECT_EQ(format_mailbox({std::string("Dupont, Jean"), "a@b.c"}), "\"Dupont, Jean\" <a@b.c>");
}

TEST(MessageParts, TypesNamesAndIds) {
  for (const char* t : {"image/jpeg", "application/pdf", "text/plain; charset=utf-8"})
    EXPECT_TRUE(is_mime_type(t)) << t;
  for (const char* t : {"jpeg", "image/", "/jpeg", "image/jpeg\r\nX: y", "a b/c", ""})
    EXPECT_FALSE(is_mime_type(t)) << t;
  EXPECT_EQ(last_path_component("/tmp/x/photo_1.jpg").value_or("-"), "photo_1.jpg");
  EXPECT_EQ(last_path_component("C:\\Temp\\a.pdf").value_or("-"), "a.pdf");
  EXPECT_FALSE(last_path_component("/tmp/x/"));
  const SysTime t = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
  // The domain is what lies between the first "@" and the next one or the end; a sender without
  // "@" gets localhost.
  for (auto [from, domain] : {std::pair{"a@example.org", "example.org"}, std::pair{"a@b@c", "b"},
                              std::pair{"nobody", "localhost"}}) {
    const std::string id = make_message_id(from, t);
    // The sum is "<", 32 characters, ".", ten digits of seconds, "@", the domain and ">". For
    // example.org, with 11 characters, that makes 57.
    EXPECT_EQ(id.size(), 1 + 32 + 1 + 10 + 1 + std::string(domain).size() + 1) << id;
    EXPECT_TRUE(id.ends_with(std::string(".1700000000@") + domain + ">")) << id;
  }
}

// Folders are dropped and the last extension is replaced by .jpg. A leading dot does not begin an
// extension, so ".hidden" keeps its whole name.
TEST(EmailPhotoNames, DisplayName) {
  struct Case {
    const char *in, *want;
  } cases[] = {{"IMG_0042.CR2", "IMG_0042.jpg"},
               {"scan.tiff", "scan.jpg"},
               {"notes", "notes.jpg"},
               {".hidden", ".hidden.jpg"},
               {"archive.tar.gz", "archive.tar.jpg"},
               {"a.b.tif", "a.b.jpg"},
               {"dir/x.png", "x.jpg"},
               {"..", ""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(email_display_name(c.in), c.want) << c.in;
  const auto r = email_recipe();
  EXPECT_EQ(r.name, "email_lab");
  EXPECT_EQ(r.quality.value_or(0), 85);
  EXPECT_EQ(r.scale_mode, export_records::ScaleMode::long_edge);
  EXPECT_EQ(r.scale_value.value_or(0), 2048);
  EXPECT_FALSE(r.no_upscale);
}

}  // namespace
}  // namespace zv::email
