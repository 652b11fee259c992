/*
 * Checks build_email_mjml and judge_mjml_answer with tables of cases. The expected MJML is put
 * together by small helpers: document gives the fixed frame, and logo, text and footer give the
 * parts that vary. The helpers insert their arguments unchanged, so a case must spell out the
 * escaped form itself, and this is how the escaping rules of the different places are pinned down.
 */
#include "mjml.h"

#include <gtest/gtest.h>

namespace zv::email {
namespace {

// The document around its three variable lines (logo section, paragraphs, footer section).
std::string document(const std::string& logo, const std::string& paragraphs,
                     const std::string& footer) {
  // Line breaks and indentation count, since whole strings are compared. An empty logo or footer
  // still leaves its line, holding just four spaces.
  return "<mjml>\n  <mj-head>\n    <mj-attributes>\n"
         "      <mj-all font-family=\"Arial, sans-serif\" />\n"
         "      <mj-text font-size=\"14px\" color=\"#333333\" line-height=\"1.5\" />\n"
         "    </mj-attributes>\n  </mj-head>\n  <mj-body background-color=\"#ffffff\">\n    " +
         logo + "\n    <mj-section padding=\"20px\">\n      <mj-column>\n        " + paragraphs +
         "\n      </mj-column>\n    </mj-section>\n    " + footer + "\n  </mj-body>\n</mjml>";
}

// Expected for a body line that is empty or holds only white space. Unlike text(), it carries no
// font attributes.
const std::string kNbsp = "<mj-text><p>&nbsp;</p></mj-text>";
std::string text(const std::string& t) {
  return "<mj-text font-size=\"14px\" color=\"#333333\" line-height=\"1.5\">" + t + "</mj-text>";
}
std::string logo(const std::string& src, const std::string& alt) {
  return "\n      <mj-section padding=\"20px 0\">\n        <mj-column>\n          <mj-image "
         "src=\"" +
         src + "\" alt=\"" + alt +
         "\" width=\"150px\" align=\"left\" />\n        </mj-column>\n      </mj-section>";
}
std::string footer(const std::string& name) {
  return "\n      <mj-section padding=\"20px 0\" background-color=\"#f4f4f4\">\n        "
         "<mj-column>\n"
         "          <mj-text font-size=\"12px\" color=\"#666666\" align=\"center\">\n            " +
         name + "\n          </mj-text>\n        </mj-column>\n      </mj-section>";
}

TEST(BuildEmailMjml, ByteTable) {
  using O = std::optional<std::string>;
  // The line break and eight spaces between paragraphs, matching the indentation document gives
  // the first one.
  const std::string sep = "\n        ";
  // The body is cut at "\n" only. "l1\nl2\n" gives three pieces, l1, l2 and the empty one after
  // the last break, which becomes kNbsp; in "x\r\ny" the "\r" stays with the x.
  struct Case {
    std::string body;
    // An absent name gives the alt text "Logo" and no footer; an empty name gives an empty alt
    // text and no footer. An empty url drops the logo section, just as an absent one does.
    O name, url;
    // Escaping depends on the place. In the logo's attributes a double quote becomes &quot; while
    // & and < stay; in the footer &, < and > are escaped while quotes stay; body text escapes &
    // and < and keeps quotes.
    std::string logo, paragraphs, footer;
  } cases[] = {
      {"", {}, {}, "", kNbsp, ""},
      {"a<b & c", {}, {}, "", text("a&lt;b &amp; c"), ""},
      {" \t", {}, {}, "", kNbsp, ""},
      {"l1\nl2\n", {}, {}, "", text("l1") + sep + text("l2") + sep + kNbsp, ""},
      {"x\r\ny", {}, {}, "", text("x\r") + sep + text("y"), ""},
      {"\xC2\xA0\xE3\x80\x80", {}, {}, "", kNbsp, ""},  // no-break and ideographic spaces
      // Bytes that are no UTF-8 are text, even where a loose reading would make a space of them.
      {"\x80\x80\x80\xA0", {}, {}, "", text("\x80\x80\x80\xA0"), ""},
      {" \xC2\x20", {}, {}, "", text(" \xC2 "), ""},
      {"\xE3\x80", {}, {}, "", text("\xE3\x80"), ""},
      {"'q\"", {}, {}, "", text("'q\""), ""},
      {"b", {}, O("https://x/l.png"), logo("https://x/l.png", "Logo"), text("b"), ""},
      {"b", O(""), O("https://x/l.png"), logo("https://x/l.png", ""), text("b"), ""},
      {"b", O("A & B"), O("https://x/l.png?a=1&b=2"), logo("https://x/l.png?a=1&b=2", "A & B"),
       text("b"), footer("A &amp; B")},
      {"b", O("Cab \"X\" <1>"), O("u\"v"), logo("u&quot;v", "Cab &quot;X&quot; <1>"), text("b"),
       footer("Cab \"X\" &lt;1&gt;")},
      {"b", O("Cab"), O(""), "", text("b"), footer("Cab")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_email_mjml(c.body, c.name, c.url), document(c.logo, c.paragraphs, c.footer))
        << c.body;
}

TEST(JudgeMjmlAnswer, Table) {
  // An error entry wins over html that is also present, and an answer with neither is a message of
  // its own. In the array form the position counts: ["H", null] is html "H" without errors. Status
  // 204 is still decoded as JSON, so its empty body is a parsing error.
  struct Case {
    long status;
    std::string body;
    std::string want;  // the HTML, or the message after "!"
  } cases[] = {
      {200, R"({"html":"H","errors":[]})", "H"},
      {200, R"({"html":"","extra":1})", ""},
      {200, R"(["H", null])", "H"},
      {201, "{\"html\":\"H\"} \r\n\t", "H"},
      {200, R"({"html":"H","errors":[{"message":"x"}]})", "!Erreurs MJML: x"},
      {200,
       R"({"errors":[{"line":3,"message":"M1"},{"message":"M2","tagName":"mj-image","line":null}]})",
       "!Erreurs MJML: Ligne 3: M1, M2 (tag: mj-image)"},
      {200, R"({"errors":[{"line":12,"message":"M","tagName":"mj-text"}]})",
       "!Erreurs MJML: Ligne 12: M (tag: mj-text)"},
      {200, "{}", "!Pas de HTML dans la réponse"},
      {200, R"({"html":null,"errors":[]})", "!Pas de HTML dans la réponse"},
      {200, R"({"errors":[{"line":3}]})", "!Erreur parsing réponse MJML: missing field `message`"},
      {200, R"({"errors":[{"message":"m","line":4294967296}]})", "!Erreur parsing réponse MJML: "},
      {200, R"({"html":"a","html":"b"})", "!Erreur parsing réponse MJML: "},
      {200, R"({"html":"H"}x)", "!Erreur parsing réponse MJML: "},
      {204, "", "!Erreur parsing réponse MJML: "},
      {401, "Unauthorized", "!Erreur MJML API (401 Unauthorized): Unauthorized"},
      {500, "", "!Erreur MJML API (500 Internal Server Error): "},
      {599, "z", "!Erreur MJML API (599 <unknown status code>): z"},
  };
  for (const auto& c : cases) {
    auto r = judge_mjml_answer(c.status, c.body);
    // The mark is unambiguous because no expected HTML in the table begins with it.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r.ok()) << c.body;
      const std::string msg = c.want.substr(1);
      // A message ending in ": " is followed by the decoder's own reason, or nothing for the
      // empty body of an error status.
      if (msg.ends_with(": ") && c.status < 300)
        EXPECT_TRUE(r.error().starts_with(msg) && r.error().size() > msg.size()) << r.error();
      else
        EXPECT_EQ(r.error(), msg);
    } else {
      // ASSERT rather than EXPECT, so that the test stops before *r is read from a failed result.
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace zv::email
