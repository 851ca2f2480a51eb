/*
 * Exercises the collection catalogue and the opening of databases against real files in a
 * temporary directory. The catalogue tests create stores through open_collection, then check what
 * list_collections and delete_collection make of the files those stores leave. The database tests
 * compare classify_open_target with what open_database then does for the same kinds of path.
 * Failure paths run through a FaultInjectionFileSystem, with each fault armed just before the call
 * meant to hit it. Stores are closed before their path is opened again or deleted, since the
 * container lock makes a second concurrent open fail.
 */
#include "store/collections.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "io/fault_injection.h"
#include "io/test_temp_dir.h"
#include "store/database_open.h"
#include "store/vector_store.h"

namespace tarndb {
namespace {

namespace stdfs = std::filesystem;

// The temporary stream closes at the end of the statement, so the one-byte file is complete on
// return.
void touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(CollectionsTest, CatalogueListsOpensAndDeletes) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  FileSystem* fs = posix_file_system();
  EXPECT_TRUE(list_collections(base, fs)->empty());  // no directory yet

  // Created out of order on purpose: "_" (0x5F) sorts before the lowercase letters, so the list
  // must come back as "_", "products", "users". Each store closes at the end of its iteration,
  // which frees "users" for the deletion below.
  for (const char* name : {"users", "products", "_"}) {
    auto store = open_collection(base, name, 4, fs);
    ASSERT_TRUE(store.ok()) << store.status().message();
    EXPECT_EQ((*store)->dimensions(), 4u);
    if (std::string(name) == "users") {
      ASSERT_TRUE((*store)->set("u", {1, 2, 3, 4}, nlohmann::json::object()).ok());
      ASSERT_TRUE((*store)->flush().ok());
    }
  }
  // Only regular ".tarn" files count; names come back in byte order.
  const std::string cdir = collections_dir(base);
  // Both decoys end in ".tarn", so only the entry type can exclude them: the link leads to a
  // regular file but is not followed. "notes.txt" already fails on the suffix.
  stdfs::create_directory(cdir + "/dir.tarn");
  stdfs::create_symlink(cdir + "/users.tarn", cdir + "/link.tarn");
  touch(cdir + "/notes.txt");
  EXPECT_EQ(*list_collections(base, fs), (std::vector<std::string>{"_", "products", "users"}));

  // Deleting removes every file the store left, so the name comes back empty.
  ASSERT_TRUE(delete_collection(base, "users", fs).ok());
  EXPECT_EQ(*list_collections(base, fs), (std::vector<std::string>{"_", "products"}));
  // rfind with position 0 matches only at the start, so 0 means a leftover such as "users.tarn".
  // "link.tarn" now dangles but does not match.
  for (const auto& entry : stdfs::directory_iterator(cdir)) {
    EXPECT_NE(entry.path().filename().string().rfind("users.", 0), 0u) << entry.path();
  }
  auto again = open_collection(base, "users", 4, fs);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->len(), 0u);

  Status missing = delete_collection(base, "nothing", fs);
  EXPECT_EQ(missing.message(), "Collection 'nothing' not found");
  // The name is checked before any directory is created or store opened.
  EXPECT_EQ(open_collection(base, "..", 4, fs).status().message(),
            "Collection name must contain only alphanumeric characters and underscores");
}

TEST(CollectionsTest, FailuresOfTheFileSystemAreReported) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  FaultInjectionFileSystem faults;
  // The returned store is a temporary and is already closed when the deletion starts.
  ASSERT_TRUE(open_collection(base, "c", 4, &faults).ok());

  faults.fail(FaultOp::kRemove, 1, "c.tarn");
  Status status = delete_collection(base, "c", &faults);
  EXPECT_TRUE(status.message().starts_with("Failed to delete collection: ")) << status.message();
  // A failed container removal returns before the other files are touched, so the collection is
  // still listed.
  EXPECT_EQ(*list_collections(base, &faults), std::vector<std::string>{"c"});

  // The directory exists by now, but open_collection calls create_dir_all on every open, so the
  // fault is still reached.
  faults.fail(FaultOp::kCreateDir);
  status = open_collection(base, "d", 4, &faults).status();
  EXPECT_TRUE(status.message().starts_with("Failed to create collections directory: "))
      << status.message();
}

TEST(DatabaseOpenTest, ChoosesTheStoreFromWhatIsOnDisk) {
  TestTempDir dir;
  FileSystem* fs = posix_file_system();
  touch(dir.file("plain"));
  stdfs::create_directory(dir.file("adir"));
  struct Case {
    std::string path;
    bool multi_vector;
    OpenTarget expected;
  };
  const Case cases[] = {
      {":memory:", false, OpenTarget::kInMemory},
      {dir.file("plain"), false, OpenTarget::kPlainFileInTheWay},
      {dir.file("adir"), false, OpenTarget::kNew},
      {dir.file("fresh"), true, OpenTarget::kNewMultiVector},
      {dir.file("fresh"), false, OpenTarget::kNew},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_open_target(c.path, c.multi_vector, fs), c.expected) << c.path;
  }

  DatabaseRequest request{dir.file("db"), {}, std::nullopt};
  request.options.dimensions = 4;
  request.options.quantization = true;
  auto created = open_database(request, fs);
  ASSERT_TRUE(created.ok()) << created.status().message();
  EXPECT_TRUE(created->is_persistent);
  ASSERT_TRUE(created->store->set("a", {1, 2, 3, 4}, nlohmann::json::object()).ok());
  // Closes the store so that the later open_database can take the same path.
  created->store.reset();
  EXPECT_EQ(classify_open_target(dir.file("db"), false, fs), OpenTarget::kExisting);

  // An existing database keeps its own settings and dimension, and refuses multi-vector.
  request.options.dimensions = 9;
  request.options.quantization = false;
  auto reopened = open_database(request, fs);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->dimensions, 4u);
  EXPECT_TRUE(reopened->store->is_quantized());
  reopened->store.reset();
  request.multi_vector = MultiVectorConfig{};
  Status refused = open_database(request, fs).status();
  EXPECT_EQ(refused.message(), "Cannot open existing single-vector database with multi_vector=True");
  EXPECT_EQ(refused.error_class(), ErrorClass::kInvalidArgument);

  // A plain file in the way gives an in-memory stand-in.
  auto stand_in = open_database(DatabaseRequest{dir.file("plain"), {}, std::nullopt}, fs);
  ASSERT_TRUE(stand_in.ok());
  EXPECT_FALSE(stand_in->is_persistent);
  EXPECT_FALSE(stand_in->store->is_persistent());
}

// The store opened by open_database keeps the file system it was given: a fault armed after
// the open reaches the store's own log writes.
TEST(DatabaseOpenTest, TheStoreKeepsTheFileSystemItWasGiven) {
  TestTempDir dir;
  FaultInjectionFileSystem faults;
  DatabaseRequest request{dir.file("db"), {}, std::nullopt};
  request.options.dimensions = 4;
  auto opened = open_database(request, &faults);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  // Armed only after the open, so the open's own syncs cannot use up the fault.
  faults.fail(FaultOp::kSync, 1, ".wal");
  Status failed = opened->store->set("a", {1, 2, 3, 4}, nlohmann::json::object()).status();
  EXPECT_FALSE(failed.ok());
  // Ties the failed set to the armed fault rather than to some other error.
  EXPECT_EQ(faults.injected(), 1);
}

}  // namespace
}  // namespace tarndb
