/*
 * Runs a table of messages through the classifier and compares each answer with the flag beside
 * it.
 */
#include "store/error_kind.h"

#include <gtest/gtest.h>

namespace tarndb {
namespace {

TEST(ErrorKindTest, ClassifiesByCaseSensitiveSubstring) {
  struct Case {
    const char* message;
    bool invalid_argument;
  };
  // The k=0 row contains two markers, "k=0" and "Requirement: k > 0", so it does not prove either
  // one alone. The "has been deleted" row names an ID like the "not found" row, yet contains no
  // marker.
  const Case cases[] = {
      {"Vector dimension mismatch: expected 3, got 4", true},
      {"Query dimension mismatch: expected 2, got 3", true},
      {"Vector with ID 'x' not found", true},
      {"Collection 'c' does not exist", true},
      {"Invalid search parameters: k=0. Requirement: k > 0", true},
      {"Cannot search cosine index with zero vector query", true},
      {"Query vector contains invalid values (NaN or Infinity)", true},
      {"Vector with ID 'x' has been deleted", false},
      {"Database is locked by another process", false},
      {"I/O error: No space left on device", false},
      {"Vector DIMENSION mismatch", false},  // case-sensitive
      {"Not Found", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_invalid_argument_message(c.message), c.invalid_argument) << c.message;
  }
}

}  // namespace
}  // namespace tarndb
