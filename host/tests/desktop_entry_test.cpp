/*
 * Checks how a program path is written for an Exec line, how a default handler is merged into an
 * existing list, and how installation writes both files. The first two tests only compare strings;
 * the last works in a temporary folder chosen through the XDG variables.
 */
#include "zelvio/host/desktop_entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace zv::host {
namespace {

// Two escapes stack: quoting puts a backslash before a quote, backtick, dollar or backslash, then
// every backslash is doubled. So the one in /x/a\b becomes four, spelled as eight in the C++
// literal. A percent sign is doubled too, but needs no quotes.
TEST(DesktopEntry, ExecArgumentsAreQuotedAndEscapedAsTheEntryFormatWants) {
  struct Case {
    const char* arg;
    const char* written;
  } cases[] = {
      {"/opt/zelvio/zelvio", "/opt/zelvio/zelvio"},
      {"/home/a b/zelvio", "\"/home/a b/zelvio\""},
      {"/home/é/zelvio", "/home/é/zelvio"},
      {"/x/100%/zelvio", "/x/100%%/zelvio"},
      {"/x/it's", "\"/x/it's\""},
      {"/x/\"q\"", "\"/x/\\\\\"q\\\\\"\""},  // \" inside quotes, its backslash doubled
      {"/x/a\\b", "\"/x/a\\\\\\\\b\""},      // \\ inside quotes, both doubled
      {"/x/$HOME`id`", "\"/x/\\\\$HOME\\\\`id\\\\`\""},
      {"/x/a;b&c|d", "\"/x/a;b&c|d\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.arg), c.written) << c.arg;
}

TEST(DesktopEntry, DefaultHandlerLineIsAddedOrReplacedAndTheRestKept) {
  const std::string line = "x-scheme-handler/zelvio=zelvio.desktop\n";
  EXPECT_EQ(with_default_handler("", "x-scheme-handler/zelvio", "zelvio.desktop"),
            "[Default Applications]\n" + line);
  EXPECT_EQ(with_default_handler("[Added Associations]\ntext/plain=a.desktop;\n",
                                 "x-scheme-handler/zelvio", "zelvio.desktop"),
            "[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\n" + line);
  // An existing line for the type is replaced where it stands; in the next case a missing one goes
  // at the end of its section, before [Other].
  EXPECT_EQ(
      with_default_handler(
          "[Default Applications]\ntext/plain=a.desktop\nx-scheme-handler/zelvio=old.desktop\n"
          "[Other]\nk=v\n",
          "x-scheme-handler/zelvio", "zelvio.desktop"),
      "[Default Applications]\ntext/plain=a.desktop\n" + line + "[Other]\nk=v\n");
  EXPECT_EQ(with_default_handler("[Default Applications]\ntext/plain=a.desktop\n[Other]\nk=v\n",
                                 "x-scheme-handler/zelvio", "zelvio.desktop"),
            "[Default Applications]\ntext/plain=a.desktop\n" + line + "[Other]\nk=v\n");
}

TEST(DesktopEntry, InstallWritesOnlyWhatIsMissingOrStale) {
  char tmpl[] = "/tmp/zelvio-entry-XXXXXX";
  const std::filesystem::path dir = mkdtemp(tmpl);
  // Must precede the first install, so that the files land in the temporary folder and not in the
  // user's own.
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  const auto entry = dir / "data/applications/zelvio.desktop";
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_EQ(install_desktop_entry("/opt/z elvio/zelvio").value(), true);
  // The space forces quotes around the path, while %u stays outside them.
  EXPECT_NE(read(entry).find("Exec=\"/opt/z elvio/zelvio\" %u\n"), std::string::npos);
  EXPECT_NE(read(entry).find("MimeType=x-scheme-handler/zelvio;\n"), std::string::npos);
  EXPECT_EQ(read(dir / "config/mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/zelvio=zelvio.desktop\n");
  // Same path again: false reports that nothing had to be written.
  EXPECT_EQ(install_desktop_entry("/opt/z elvio/zelvio").value(), false);
  // The program moved: the entry is stale.
  EXPECT_EQ(install_desktop_entry("/usr/bin/zelvio").value(), true);
  EXPECT_NE(read(entry).find("Exec=/usr/bin/zelvio %u\n"), std::string::npos);
  std::filesystem::remove_all(dir);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace zv::host
