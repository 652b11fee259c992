/*
 * Checks that sign-ins are stored per exact domain in a JSON file, with passwords on disk only in
 * sealed form. The store lies under the config folder and the key under the data folder, so a test
 * can switch stores through XDG_CONFIG_HOME and keep the key. Tests save through the commands or
 * write a store by hand, then read back both through the commands and from the raw files. The
 * search for clear text covers the whole temporary root, so leftovers beside the store count too.
 */
#include "zelvio/settings/credentials.h"

#include <signal.h>
#include <sys/resource.h>

#include "settings_test_env.h"

namespace zv::settings {
namespace {

using test_env::read_text;
using test_env::write_text;

class CredentialsTest : public test_env::SettingsEnv {
 protected:
  // Fixed to the home path: a test that moves XDG_CONFIG_HOME has to build its own path to the
  // store.
  fs::path store() const { return root / "home/.config/fr.zelvio.desktop/.credentials.dat"; }
  fs::path key_file() const { return root / "home/.local/share/fr.zelvio.desktop/protect.key"; }

  // Files under the temporary root that hold `secret` as it is.
  std::vector<std::string> files_holding(const std::string& secret) const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file() && read_text(e.path()).find(secret) != std::string::npos)
        out.push_back(e.path().string());
    return out;
  }
  // Reads the file directly, past the commands, to show what is really on disk. An absent domain
  // gives a null value.
  json stored_entry(const std::string& domain) const {
    auto j = json::parse(read_text(store()));
    return j.contains(domain) ? j[domain] : json();
  }
  // Separates "no entry" from "failed": an error is recorded as a test failure here, so
  // EXPECT_FALSE(get(...)) passes only for a call that succeeded and found nothing.
  std::optional<Credential> get(const std::string& domain) {
    auto r = get_credentials(domain);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::nullopt;
  }
  std::vector<std::string> domains() {
    auto r = list_saved_domains();
    EXPECT_TRUE(r) << r.error();
    auto v = r ? *r : std::vector<std::string>{};
    // Sorted so that the tests do not depend on the order in which domains are listed.
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(CredentialsTest, SavesReadsAndListsByExactDomain) {
  EXPECT_TRUE(domains().empty());
  EXPECT_FALSE(get("app.zelvio.fr"));
  // Reading and listing must not create the store.
  EXPECT_FALSE(fs::exists(store()));

  ASSERT_TRUE(save_credentials("app.zelvio.fr", "a@cabinet.fr", "first-Secret-1"));
  // The same domain again replaces the entry; the list below names it once.
  ASSERT_TRUE(save_credentials("app.zelvio.fr", "b@cabinet.fr", "Sécret-2 \"quoted\""));
  ASSERT_TRUE(save_credentials("localhost", "c@cabinet.fr", ""));

  auto c = get("app.zelvio.fr");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->email, "b@cabinet.fr");
  EXPECT_EQ(c->password, "Sécret-2 \"quoted\"");
  EXPECT_EQ(c->domain, "app.zelvio.fr");
  auto empty_pw = get("localhost");
  ASSERT_TRUE(empty_pw);
  EXPECT_EQ(empty_pw->password, "");
  EXPECT_FALSE(get("App.zelvio.fr"));
  EXPECT_EQ(domains(), (std::vector<std::string>{"app.zelvio.fr", "localhost"}));

  // On disk: the entry's three keys, the password sealed, no secret anywhere in the clear.
  json e = stored_entry("app.zelvio.fr");
  EXPECT_EQ(e["email"], "b@cabinet.fr");
  EXPECT_EQ(e["domain"], "app.zelvio.fr");
  ASSERT_TRUE(e["password"].is_string());
  // The prefix marks a sealed password. One without it is taken as clear text and sealed on first
  // use, as the next test shows.
  EXPECT_EQ(e["password"].get<std::string>().rfind("zvprot:", 0), 0u);
  EXPECT_NE(stored_entry("localhost")["password"], "");
  EXPECT_TRUE(files_holding("first-Secret-1").empty());
  // Only the part before the quotes is searched for, because JSON writes a quote as \" and the
  // full text would not match even if it were there.
  EXPECT_TRUE(files_holding("Sécret-2").empty());
  EXPECT_EQ(read_text(store()).substr(0, 4), "{\n  ");
  EXPECT_TRUE(logs.lines().empty()) << "nothing of the sign-ins is logged";
}

TEST_F(CredentialsTest, AClearPasswordIsSealedAndWrittenBackOnFirstUse) {
  // One usual entry, one with an extra key, and one with neither email nor domain. The last cannot
  // be read as a sign-in, yet its password has to be sealed like the others.
  const std::string file_text =
      "{\"a.fr\":{\"email\":\"a@x.fr\",\"password\":\"Clear-Old-Pw\",\"domain\":\"a.fr\"},"
      "\"b.fr\":{\"email\":\"b@x.fr\",\"domain\":\"b.fr\",\"password\":\"Clear-B-Pw\",\"x\":1},"
      "\"c.fr\":{\"password\":\"Clear-C-Pw\"}}";
  // Whichever command opens the store first, the file is rewritten before the answer.
  for (const char* first : {"get", "list"}) {
    SCOPED_TRACE(first);
    // A folder of its own for each round gives each command a store that still holds clear
    // passwords.
    setenv("XDG_CONFIG_HOME", (root / first).c_str(), 1);
    const fs::path file = root / first / "fr.zelvio.desktop/.credentials.dat";
    write_text(file, file_text);
    if (std::string(first) == "get") {
      auto c = get("a.fr");
      ASSERT_TRUE(c);
      EXPECT_EQ(c->password, "Clear-Old-Pw");
    } else {
      EXPECT_EQ(domains(), (std::vector<std::string>{"a.fr", "b.fr", "c.fr"}));
    }
    // Looked for before any further command runs, so it is the first one that must have rewritten
    // the file.
    for (const char* pw : {"Clear-Old-Pw", "Clear-B-Pw", "Clear-C-Pw"})
      EXPECT_TRUE(files_holding(pw).empty()) << pw;
    auto b = get("b.fr");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->password, "Clear-B-Pw");
    EXPECT_FALSE(get("c.fr")) << "an entry of the wrong shape reads as nothing";
  }
}

TEST_F(CredentialsTest, EntriesOfTheWrongShapeOrSealedByAnotherKeyReadAsNothing) {
  // Creates the key and one good entry, which the end of this test returns to.
  ASSERT_TRUE(save_credentials("sealed.fr", "s@x.fr", "pw"));
  setenv("XDG_CONFIG_HOME", (root / "other").c_str(), 1);
  write_text(
      root / "other/fr.zelvio.desktop/.credentials.dat",
      "{\"nopw.fr\":{\"email\":\"a@x.fr\",\"domain\":\"nopw.fr\"},"
      "\"num.fr\":{\"email\":\"a@x.fr\",\"password\":5,\"domain\":\"num.fr\"},"
      "\"str.fr\":\"just text\","
      "\"junk.fr\":{\"email\":\"a@x.fr\",\"password\":\"zvprot:@@@\",\"domain\":\"junk.fr\"}}");
  for (const char* d : {"nopw.fr", "num.fr", "str.fr", "junk.fr"}) EXPECT_FALSE(get(d)) << d;
  // Listing goes by the names in the store, so entries that cannot be read are still listed.
  EXPECT_EQ(domains(), (std::vector<std::string>{"junk.fr", "nopw.fr", "num.fr", "str.fr"}));

  setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
  // Shows that the entry opens with its key, so the refusal after the removal comes from the key
  // alone. A key remembered in memory would make that check fail.
  ASSERT_TRUE(get("sealed.fr"));
  fs::remove(key_file());  // as on another account or computer
  EXPECT_FALSE(get("sealed.fr"));
  EXPECT_EQ(domains(), std::vector<std::string>{"sealed.fr"});
}

TEST_F(CredentialsTest, ADamagedStoreFileIsSetAsideAndANewOneStarted) {
  write_text(store(), "{\"a.fr\": ");
  EXPECT_FALSE(get("a.fr"));
  EXPECT_TRUE(domains().empty());
  ASSERT_TRUE(save_credentials("a.fr", "a@x.fr", "Now-Written").ok());
  EXPECT_EQ(get("a.fr")->password, "Now-Written");
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(store().parent_path()))
    if (e.path().filename().string().starts_with(".credentials.dat.damaged-"))
      aside.push_back(read_text(e.path()));
  // Exactly one file was set aside, with the damaged text kept as it was, although several
  // commands ran after the damage.
  EXPECT_EQ(aside, std::vector<std::string>{"{\"a.fr\": "});
}

TEST_F(CredentialsTest, AFailedWriteKeepsTheEntryInMemoryAndNeverTheClearText) {
  ASSERT_TRUE(save_credentials("a.fr", "a@x.fr", "Old-Pw"));  // the key exists from here on
  Status st;
  {
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Going over the limit raises SIGXFSZ, which by default ends the process. Once ignored, the
    // write fails with error 27 instead.
    auto handler = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit drops to 0. The hard limit stays, since an ordinary process could not
    // raise it again afterwards.
    rlimit none{0, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &none);  // every file write fails, even for root
    st = save_credentials("a.fr", "a@x.fr", "New-Pw");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, handler);
  }
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "File too large (os error 27)");
  auto c = get("a.fr");
  ASSERT_TRUE(c);
  // The session goes on with the new password although saving reported an error.
  EXPECT_EQ(c->password, "New-Pw");
  EXPECT_TRUE(files_holding("New-Pw").empty());
}

TEST_F(CredentialsTest, APasswordThatCannotBeSealedIsNotStored) {
  ASSERT_TRUE(save_credentials("a.fr", "a@x.fr", "Old-Pw"));
  // A key file that others can read is refused, so sealing fails before the entry is touched.
  // Unlike after a failed write, the old password stays in force, as the last check shows once the
  // mode is back to 0600.
  fs::permissions(key_file(), fs::perms(0644), fs::perm_options::replace);
  auto st = save_credentials("a.fr", "a@x.fr", "Unsealed-Pw");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("Erreur protection du mot de passe: ", 0), 0u) << st.error();
  EXPECT_TRUE(files_holding("Unsealed-Pw").empty());
  fs::permissions(key_file(), fs::perms(0600), fs::perm_options::replace);
  auto c = get("a.fr");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->password, "Old-Pw");
}

}  // namespace
}  // namespace zv::settings
