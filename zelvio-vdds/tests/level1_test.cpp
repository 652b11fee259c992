// What the program cannot be driven into from its command line: a level 1 call on a file
// without [PATIENT], and the practice group's access to a registry file it creates.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "prxnr.h"
#include "registry.h"
#include "temp_dir.h"
#include "transfer.h"

namespace zv::vdds {
namespace {

TEST_F(TempDir, WithoutPatientSectionTheRefusalIsAnsweredInANewSection) {
  const fs::path p = dir_ / "x.ini";
  std::ofstream(p, std::ios::binary) << "[PATID]\r\nPATID=1\r\n";
  IniFile f = IniFile::load(p).value();
  transfer_patient_to_app(p, f);
  EXPECT_EQ(read(p),
            "[PATID]\r\nPATID=1\r\n\r\n[PATIENT]\r\nERRORLEVEL=1\r\n"
            "ERRORTEXT=section [PATIENT] absente\r\nREADY=1\r\n");
}

TEST_F(TempDir, PracticeGroupGetsTheCreatedFile) {
  const fs::path p = dir_ / "VDDS_MMI.INI";
  std::ofstream(p) << "[BVS]\r\n";
  ::chmod(p.c_str(), 0600);
  struct group* g = ::getgrgid(::getegid());
  ASSERT_NE(g, nullptr);
  grant_group_access(p, g->gr_name);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(st.st_gid, g->gr_gid);

  ::chmod(p.c_str(), 0600);
  grant_group_access(p, "zelvio-no-such-group");
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // nothing changes without the group
}

TEST_F(TempDir, PushTakesTheGivenThenTheRememberedPracticeNumber) {
  ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  fs::create_directories(dir_ / "fr.zelvio.desktop");
  remember_prxnr(" LOGOSw ", "123", std::string("4"));
  EXPECT_EQ(read(dir_ / "fr.zelvio.desktop" / "vdds-prxnr.json"), R"({"logosw|123":"4"})");
  EXPECT_EQ(prxnr_for_push("logosw", " 123", std::nullopt), "4");
  EXPECT_EQ(prxnr_for_push("LOGOSw", "123", std::string(" 7 ")), "7");
  EXPECT_EQ(prxnr_for_push("LOGOSw 2", "123", std::nullopt), "1");
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace zv::vdds
