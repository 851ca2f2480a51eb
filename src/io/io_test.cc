/*
 * Tests the file layer from the outside: POSIX files, shared maps and directory operations against
 * real files in a temporary directory, then the fault-injecting wrapper, then the in-memory file.
 * Each test builds its own fixtures, so none depends on the order they run in. Within a test the
 * steps do build on each other, since later expectations rely on the bytes, names or armed faults
 * left by earlier ones.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "io/fault_injection.h"
#include "io/file_system.h"
#include "io/memory_file.h"
#include "io/os_error.h"
#include "io/test_temp_dir.h"

namespace tarndb {
namespace {

ByteBuffer bytes_of(std::string_view s) { return ByteBuffer(s.begin(), s.end()); }

// Takes the interface pointer, so the same helper opens files through the POSIX file system and
// through the fault-injecting wrapper.
std::unique_ptr<File> open_or_die(FileSystem* fs, const std::string& path, OpenOptions o) {
  auto f = fs->open(path, o);
  EXPECT_TRUE(f.ok()) << f.status().message();
  return std::move(f).value();
}

TEST(PosixFile, PositionedReadWriteLengthAndExactReads) {
  TestTempDir dir;
  FileSystem* fs = posix_file_system();
  auto f = open_or_die(fs, dir.file("a"), OpenOptions::create_truncate());

  // Writing past the end leaves a zero-filled gap.
  ASSERT_TRUE(f->write_at(4, bytes_of("xyz")).ok());
  // Three bytes written at offset 4 end at 7.
  EXPECT_EQ(*f->size(), 7u);
  // The 0xEE filler tells bytes read as zero from bytes the read never touched.
  ByteBuffer buf(10, 0xEE);
  auto n = f->read_at(0, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 7u);  // short only because the file ends
  EXPECT_EQ(ByteBuffer(buf.begin(), buf.begin() + 7), (ByteBuffer{0, 0, 0, 0, 'x', 'y', 'z'}));

  // From offset 5 only two of the three requested bytes exist, which read_at accepts as a short
  // read but read_exact_at reports as an error. From offset 4 exactly three remain.
  Status st = read_exact_at(*f, 5, std::span<uint8_t>(buf.data(), 3));
  EXPECT_EQ(st.message(), kUnexpectedEofMessage);
  EXPECT_TRUE(read_exact_at(*f, 4, std::span<uint8_t>(buf.data(), 3)).ok());

  ASSERT_TRUE(f->set_len(2).ok());
  EXPECT_EQ(*f->size(), 2u);
  // Growing again after the cut must give zeros: offset 4 held 'x' before, and it may not
  // reappear.
  ASSERT_TRUE(f->set_len(5).ok());
  EXPECT_EQ(*read_entire_file(*f), (ByteBuffer{0, 0, 0, 0, 0}));
  EXPECT_TRUE(f->sync().ok());
}

TEST(PosixFile, OpenModes) {
  TestTempDir dir;
  FileSystem* fs = posix_file_system();
  const std::string path = dir.file("m");

  // read_write lacks the create flag, so the missing path fails with ENOENT, which is error 2 in
  // the message.
  auto missing = fs->open(path, OpenOptions::read_write());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().kind(), IoKind::kNotFound);
  EXPECT_NE(missing.status().message().find("(os error 2)"), std::string::npos);

  auto f = open_or_die(fs, path, OpenOptions::read_write_create());
  ASSERT_TRUE(f->write_at(0, bytes_of("hello")).ok());
  f.reset();
  // Creating an existing file without truncation keeps its bytes; truncation empties it.
  EXPECT_EQ(*open_or_die(fs, path, OpenOptions::read_write_create())->size(), 5u);
  EXPECT_EQ(*open_or_die(fs, path, OpenOptions::create_truncate())->size(), 0u);
  // A read-only file refuses writes.
  auto ro = open_or_die(fs, path, OpenOptions::read_only());
  EXPECT_FALSE(ro->write_at(0, bytes_of("x")).ok());
}

TEST(PosixFile, ExclusiveLockConflictsWithinTheProcessAndIsReleasedOnClose) {
  TestTempDir dir;
  FileSystem* fs = posix_file_system();
  const std::string path = dir.file("lock");
  auto a = open_or_die(fs, path, OpenOptions::read_write_create());
  // A second, separate open of the same file: the lock belongs to the open file and not to the
  // process, so b conflicts with a even here.
  auto b = open_or_die(fs, path, OpenOptions::read_write());
  ASSERT_TRUE(a->try_lock_exclusive().ok());
  Status st = b->try_lock_exclusive();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.kind(), IoKind::kWouldBlock);
  // Closing a is the only unlock there is; b can then take the lock through the file it already
  // had open.
  a.reset();
  EXPECT_TRUE(b->try_lock_exclusive().ok());
  // One identity comes from the open file and the other from the path, so equality shows the name
  // still refers to this file.
  EXPECT_EQ(*b->identity(), *fs->identity(path));
}

TEST(MappedRegion, SharedWritableMapReachesTheFile) {
  TestTempDir dir;
  FileSystem* fs = posix_file_system();
  auto f = open_or_die(fs, dir.file("map"), OpenOptions::create_truncate());
  // The file must have its full length before the map is written, because touching mapped pages
  // wholly beyond its end raises SIGBUS. The extra 10 bytes make the length no multiple of 4096.
  ASSERT_TRUE(f->set_len(3 * 4096 + 10).ok());
  auto map = f->map(MapMode::kSharedWritable, 3 * 4096 + 10);
  ASSERT_TRUE(map.ok()) << map.status().message();
  MappedRegion& m = **map;
  ASSERT_EQ(m.size(), 3u * 4096 + 10);
  m.data()[5000] = 0xAB;
  // Offset 12297 is the last byte of the 12298-byte map, so its sync ends exactly at the map's
  // end.
  m.data()[3 * 4096 + 9] = 0xCD;
  EXPECT_TRUE(m.sync_range(5000, 1).ok());  // start not page-aligned
  EXPECT_TRUE(m.sync_range(3 * 4096 + 9, 1).ok());
  EXPECT_TRUE(m.sync().ok());
  EXPECT_TRUE(m.advise(MapAdvice::kRandom).ok());
  uint8_t b[1];
  // Reading through the file rather than the map shows that the store reached the shared file
  // contents.
  ASSERT_TRUE(read_exact_at(*f, 5000, b).ok());
  EXPECT_EQ(b[0], 0xAB);

  auto ro = f->map(MapMode::kReadOnly, 4096);
  ASSERT_TRUE(ro.ok());
  EXPECT_FALSE((*ro)->writable());
  EXPECT_EQ((*ro)->bytes().size(), 4096u);

  auto empty = f->map(MapMode::kReadOnly, 0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->size(), 0u);
  // The length is above PTRDIFF_MAX, so it is refused with a fixed message before mmap is tried.
  auto huge = f->map(MapMode::kReadOnly, UINT64_MAX);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.status().message(), kMapTooLargeMessage);
}

TEST(PosixFileSystem, DirectoryOperations) {
  TestTempDir dir;
  FileSystem* fs = posix_file_system();
  const std::string sub = dir.file("x/y/z");
  ASSERT_TRUE(fs->create_dir_all(sub).ok());
  ASSERT_TRUE(fs->create_dir_all(sub).ok());  // existing: fine
  // Created in reverse order, so the sorted listing cannot pass merely by following creation
  // order.
  open_or_die(fs, sub + "/b", OpenOptions::create_truncate());
  open_or_die(fs, sub + "/a", OpenOptions::create_truncate());
  EXPECT_EQ(*fs->list_dir(sub), (std::vector<std::string>{"a", "b"}));

  EXPECT_TRUE(*fs->exists(sub + "/a"));
  EXPECT_FALSE(*fs->exists(sub + "/c"));
  // A path running through a regular file counts as nonexistent, not as an error.
  EXPECT_FALSE(*fs->exists(sub + "/a/under_a_file"));
  ASSERT_TRUE(fs->rename(sub + "/a", sub + "/b").ok());  // replaces b
  EXPECT_EQ(*fs->list_dir(sub), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(fs->modified_time(sub + "/b").ok());
  EXPECT_EQ(fs->modified_time(sub + "/a").status().kind(), IoKind::kNotFound);
  EXPECT_TRUE(fs->sync_dir(sub).ok());
  EXPECT_FALSE(fs->sync_dir(sub + "/missing").ok());
  ASSERT_TRUE(fs->remove_file(sub + "/b").ok());
  // remove_file treats a missing name as an error, while remove_all below accepts one.
  EXPECT_FALSE(fs->remove_file(sub + "/b").ok());
  ASSERT_TRUE(fs->remove_all(dir.file("x")).ok());
  EXPECT_FALSE(*fs->exists(dir.file("x")));
  EXPECT_TRUE(fs->remove_all(dir.file("x")).ok());  // missing: fine
}

TEST(PosixFileSystem, ParentDirectory) {
  EXPECT_EQ(parent_directory("db.tarn"), ".");
  EXPECT_EQ(parent_directory("/db.tarn"), "/");
  EXPECT_EQ(parent_directory("a/b/db.tarn"), "a/b");
}

TEST(FaultInjection, ArmedFaultHitsTheNthMatchingCallOnce) {
  TestTempDir dir;
  FaultInjectionFileSystem fs;
  auto a = open_or_die(&fs, dir.file("a.wal"), OpenOptions::create_truncate());
  auto b = open_or_die(&fs, dir.file("b.tarn"), OpenOptions::create_truncate());

  fs.fail(FaultOp::kSync, 2, ".tarn");
  EXPECT_TRUE(a->sync().ok());  // path does not match: not counted
  EXPECT_TRUE(b->sync().ok());  // first match
  Status st = b->sync();        // second match fails
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st, injected_fault_status());
  EXPECT_TRUE(b->sync().ok());  // disarmed
  EXPECT_EQ(fs.injected(), 1);
  // One sync on a and three on b: the total includes the call whose path did not match and the one
  // that failed.
  EXPECT_EQ(fs.calls(FaultOp::kSync), 4);

  // With the defaults, the next rename fails whatever its paths are.
  fs.fail(FaultOp::kRename);
  EXPECT_FALSE(fs.rename(dir.file("a.wal"), dir.file("c")).ok());
  // The source is still there because the fault returns before the real rename is called.
  EXPECT_TRUE(*fs.exists(dir.file("a.wal")));
}

TEST(FaultInjection, TornWriteLeavesAPrefix) {
  TestTempDir dir;
  FaultInjectionFileSystem fs;
  auto f = open_or_die(&fs, dir.file("t"), OpenOptions::create_truncate());
  fs.set_torn_write_bytes(3);
  fs.fail(FaultOp::kWrite);
  EXPECT_FALSE(f->write_at(0, bytes_of("abcdef")).ok());
  EXPECT_EQ(*read_entire_file(*f), bytes_of("abc"));

  // set_len and map count under their own operations, so the armed fault waits for the first map
  // sync and the second one succeeds.
  fs.fail(FaultOp::kMapSync);
  ASSERT_TRUE(f->set_len(4096).ok());
  auto map = f->map(MapMode::kSharedWritable, 4096);
  ASSERT_TRUE(map.ok());
  EXPECT_FALSE((*map)->sync().ok());
  EXPECT_TRUE((*map)->sync().ok());
}

TEST(MemoryFile, BehavesLikeAFile) {
  MemoryFile f;
  ASSERT_TRUE(f.write_at(2, bytes_of("ab")).ok());
  EXPECT_EQ(f.bytes(), (ByteBuffer{0, 0, 'a', 'b'}));
  uint8_t buf[4];
  EXPECT_EQ(*f.read_at(3, buf), 1u);
  // Reading beyond the end gives zero bytes, not an error.
  EXPECT_EQ(*f.read_at(100, buf), 0u);
  ASSERT_TRUE(f.set_len(1).ok());
  EXPECT_EQ(*f.size(), 1u);
  // Two bytes at UINT64_MAX - 1 would end at 2^64, which wraps to 0 in 64 bits, so the write has
  // to be refused.
  EXPECT_FALSE(f.write_at(UINT64_MAX - 1, bytes_of("ab")).ok());
}

}  // namespace
}  // namespace tarndb
