#include "storage/paths.h"

#include <gtest/gtest.h>

namespace tarndb {
namespace {

TEST(Paths, ContainerNameFollowsTheExtensionRule) {
  struct Case {
    const char* base;
    const char* container;
  };
  const Case cases[] = {
      {"db", "db.tarn"},
      {"db.tarn", "db.tarn"},
      {"dir/db.tarn", "dir/db.tarn"},
      {"db.TARN", "db.TARN.tarn"},         // case-sensitive
      {".tarn", ".tarn.tarn"},             // only dot is the first character: no extension
      {"dir/.tarn", "dir/.tarn.tarn"},
      {"db.json", "db.json.tarn"},         // another extension: appended to the whole text
      {"db.tarn.bak", "db.tarn.bak.tarn"},
      {"..tarn", "..tarn"},                // two dots: the extension is "tarn"
      {"..", "...tarn"},
      {"db.", "db..tarn"},                 // empty extension
      {"a.tarn/db", "a.tarn/db.tarn"},     // only the last component counts
      {"dir/db.tarn/", "dir/db.tarn/"},    // trailing separator ignored
      {"dir/db.tarn/.", "dir/db.tarn/."},  // "." components ignored
      {"a.b.tarn", "a.b.tarn"},
      {"x.tarnx", "x.tarnx.tarn"},
      {"dir/..", "dir/...tarn"},
      {"", ".tarn"},                       // no last component: the suffix is appended
      {"/", "/.tarn"},
      {".", "..tarn"},
      {"dir/db/", "dir/db/.tarn"},
  };
  for (const Case& c : cases) EXPECT_EQ(compute_tarn_path(c.base), c.container) << c.base;
}

TEST(Paths, SiblingFilesAppendToTheBasePath) {
  EXPECT_EQ(compute_wal_path("db.tarn"), "db.tarn.wal");
  EXPECT_EQ(compute_wal_path("db"), "db.wal");
  EXPECT_EQ(compute_wal_meta_path(compute_wal_path("db")), "db.wal.meta");
  EXPECT_EQ(compute_vecs_path("db"), "db.vecs");
  EXPECT_EQ(compute_records_path("db.tarn"), "db.tarn.records");
  EXPECT_EQ(temporary_path(compute_tarn_path("db")), "db.tarn.tmp");
}

}  // namespace
}  // namespace tarndb
