/*
 * Checks how a catalogue row is made comparable: which columns are replicated, how each SQLite
 * value is written as JSON, and which bytes the row digest covers. The expected digest comes from
 * Python's hashlib, so it does not depend on the hashing code under test.
 */
#include "zelvio/receiver/projection.h"

#include <cstdio>

#include "catalog_fixture.h"

namespace zv::receiver {
namespace {

using testing::CatalogFixture;
using ProjectionTest = CatalogFixture;

// Takes a Python bytes expression and returns its hex digest, or an empty string if the pipe
// cannot be opened. The script sits between single quotes for the shell, so the expression must
// contain none.
std::string python_sha256(const std::string& expr) {
  const std::string cmd = std::string(ZELVIO_PYTHON) +
                          " -c 'import hashlib,sys; sys.stdout.write(hashlib.sha256(" + expr +
                          ").hexdigest())'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[80] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  return std::string(buf, n);
}

TEST_F(ProjectionTest, ReplicatedColumnsDropLocalOnlyOnes) {
  auto photos = replicated_columns(conn(), "photos");
  ASSERT_TRUE(photos) << photos.error();
  for (const char* local : {"raw_path", "proxy_path", "thumb_path", "current_sequence",
                            "cached_thumbnail_path", "sha256_proxy", "proxy_generation"})
    EXPECT_EQ(std::count(photos->begin(), photos->end(), local), 0) << local;
  EXPECT_EQ(photos->front(), "id");
  EXPECT_EQ(std::count(photos->begin(), photos->end(), "raw_content_hash"), 1);

  auto smtp = replicated_columns(conn(), "smtp_configs");
  ASSERT_TRUE(smtp);
  EXPECT_EQ(std::count(smtp->begin(), smtp->end(), "password"), 0);

  // No local-only entry: every column, in table order.
  auto lab = replicated_columns(conn(), "lab_contacts");
  ASSERT_TRUE(lab);
  EXPECT_EQ(lab->size(),
            std::size_t(count("SELECT COUNT(*) FROM pragma_table_info('lab_contacts')")));
  // An unknown table gives an empty list and no error, so success does not prove that the table
  // exists.
  auto none = replicated_columns(conn(), "no_such_table");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ProjectionTest, RowObjectMapsEveryStorageClass) {
  const std::vector<std::string> names = {"z_null",   "int",  "real",       "whole", "text",
                                          "bad_utf8", "blob", "empty_blob", "inf",   "int"};
  // The byte ff is not valid UTF-8 and becomes U+FFFD; 1e999 overflows to infinity, which JSON
  // cannot hold, and becomes null; blobs are written in base64.
  auto st = conn().prepare(
      "SELECT NULL, 7, 0.1, 2.0, 'é\"', CAST(x'41ff42' AS TEXT), x'010203ff', x'', 1e999, 2");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  auto obj = row_to_json(st->row(), names);
  ASSERT_TRUE(obj) << obj.error();
  // Keys in byte order; the repeated name keeps the later value; 2.0 keeps its ".0".
  EXPECT_EQ(dump_compact(*obj),
            "{\"bad_utf8\":\"A\xEF\xBF\xBD"
            "B\",\"blob\":\"AQID/w==\",\"empty_blob\":\"\",\"inf\":null,\"int\":2,\"real\":0.1,"
            "\"text\":\"é\\\"\",\"whole\":2.0,\"z_null\":null}");
  // A name beyond the row's width is the database layer's error.
  EXPECT_FALSE(row_to_json(st->row(), std::vector<std::string>(11, "x")));
}

TEST_F(ProjectionTest, DigestMatchesTheDefinedBytes) {
  const json ab = json::parse(R"({"b":1,"a":"x","updated_at":"2024-01-01 00:00:00"})");
  // Keys go in order, each followed by 0x1f, its JSON value (a string keeps its quotes) and 0x1e;
  // updated_at is left out.
  EXPECT_EQ(row_digest(ab), python_sha256("b\"a\\x1f\\\"x\\\"\\x1eb\\x1f1\\x1e\""));
  json later = ab;
  later["updated_at"] = "2025-01-01 00:00:00";
  EXPECT_EQ(row_digest(later), row_digest(ab));
  // 1 and 1.0 differ because the written form is hashed, and a null column differs from an absent
  // one.
  for (const char* changed :
       {R"({"b":1.0,"a":"x"})", R"({"b":1,"a":"y"})", R"({"b":1,"a":"x","c":null})"})
    EXPECT_NE(row_digest(json::parse(changed)), row_digest(ab)) << changed;
}

}  // namespace
}  // namespace zv::receiver
