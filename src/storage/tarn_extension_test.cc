#include "storage/paths.h"

#include <gtest/gtest.h>

namespace tarndb {
namespace {

TEST(TarnPathTest, ContainerNameRule) {
  struct Case {
    const char* base;
    const char* container;
  };
  const Case cases[] = {
      {"db", "db.tarn"},
      {"db.tarn", "db.tarn"},
      {"dir/x.tarn", "dir/x.tarn"},
      {"db.TARN", "db.TARN.tarn"},       // the extension is case-sensitive
      {".tarn", ".tarn.tarn"},           // a leading dot is not an extension
      {"..tarn", "..tarn"},              // the last dot is not the first character
      {"a.b.tarn", "a.b.tarn"},
      {"x.json", "x.json.tarn"},         // another extension: appended to the whole path
      {"x.", "x..tarn"},
      {"x.tarnx", "x.tarnx.tarn"},
      {"dir.tarn/db", "dir.tarn/db.tarn"},
      {"dir/..", "dir/...tarn"},
      {"..", "...tarn"},
      {"", ".tarn"},
      {"/", "/.tarn"},
      {".", "..tarn"},
      {"x.tarn/", "x.tarn/"},            // trailing separators and "." do not hide the name
      {"x.tarn/.", "x.tarn/."},
      {"dir/db/", "dir/db/.tarn"},
  };
  for (const Case& c : cases) EXPECT_EQ(compute_tarn_path(c.base), c.container) << c.base;
}

}  // namespace
}  // namespace tarndb
