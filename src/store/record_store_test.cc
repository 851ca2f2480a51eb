#include "store/record_store.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace tarndb {
namespace {

using nlohmann::json;

std::vector<uint32_t> bits(const Roaring& r) {
  std::vector<uint32_t> out;
  for (uint32_t x : r) out.push_back(x);
  return out;
}

// Checks the table's invariants: live_count equals the number of mapped ids, every mapped id
// points at a live, non-empty slot holding that id, and no other slot is live.
void expect_consistent(const RecordStore& rs) {
  auto map = rs.id_to_slot_ref();
  EXPECT_EQ(rs.len(), map.size());
  for (const auto& [id, slot] : map) {
    ASSERT_TRUE(rs.is_live(slot)) << id;
    auto r = rs.get_by_slot(slot);
    ASSERT_TRUE(r.has_value()) << id;
    EXPECT_EQ(r->id, id);
  }
  EXPECT_EQ(rs.iter_live().size(), map.size());
}

TEST(RecordStoreTest, FirstSetFixesDimensionAndLaterMismatchChangesNothing) {
  RecordStore rs(0);
  EXPECT_EQ(rs.dimensions(), 0u);
  ASSERT_EQ(*rs.set("a", {1, 2, 3}, json::object()), 0u);
  EXPECT_EQ(rs.dimensions(), 3u);

  auto bad = rs.set("a", {1, 2, 3, 4}, json::object());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "Vector dimension mismatch: expected 3, got 4");
  // The rejected replacement left the old record live and touched no slot.
  EXPECT_EQ(rs.get("a")->vector, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(rs.slot_count(), 1u);
  EXPECT_EQ(rs.deleted_count(), 0u);

  RecordStore fixed(2);
  EXPECT_EQ(fixed.set("x", {1, 2, 3}, std::nullopt).status().message(),
            "Vector dimension mismatch: expected 2, got 3");
  EXPECT_EQ(fixed.slot_count(), 0u);
}

TEST(RecordStoreTest, ReplaceMovesRecordToFreshSlot) {
  RecordStore rs(2);
  ASSERT_EQ(*rs.set("a", {1, 1}, json{{"v", 1}}), 0u);
  ASSERT_EQ(*rs.set("b", {2, 2}, json{{"v", 2}}), 1u);
  rs.take_dirty_slots();

  ASSERT_EQ(*rs.set("a", {3, 3}, json{{"v", 3}}), 2u);
  EXPECT_EQ(rs.len(), 2u);
  EXPECT_EQ(bits(rs.deleted_bitmap()), (std::vector<uint32_t>{0}));
  EXPECT_EQ(bits(rs.take_dirty_slots()), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(*rs.get_slot("a"), 2u);
  EXPECT_EQ(rs.get("a")->metadata, json({{"v", 3}}));
  // The old slot keeps its data (for compaction) but is no longer live.
  EXPECT_FALSE(rs.get_by_slot(0).has_value());
  EXPECT_FALSE(rs.get_result_fields_by_slot(0).has_value());
  EXPECT_EQ(*rs.get_id(0), "a");
  EXPECT_EQ(*rs.get_vector(0), (std::vector<float>{1, 1}));
  expect_consistent(rs);
}

TEST(RecordStoreTest, DeleteTwiceAndLiveness) {
  RecordStore rs(1);
  ASSERT_TRUE(rs.set("a", {1}, std::nullopt).ok());
  ASSERT_TRUE(rs.set("b", {2}, std::nullopt).ok());
  rs.take_dirty_slots();

  EXPECT_EQ(rs.remove("a"), std::make_pair(true, 0u));
  EXPECT_EQ(rs.remove("a"), std::make_pair(false, 0u));
  EXPECT_EQ(rs.remove("missing"), std::make_pair(false, 0u));
  EXPECT_EQ(rs.len(), 1u);
  EXPECT_EQ(rs.deleted_count(), 1u);
  EXPECT_EQ(bits(rs.take_dirty_slots()), (std::vector<uint32_t>{0}));
  EXPECT_FALSE(rs.get("a").has_value());
  EXPECT_FALSE(rs.get_slot("a").has_value());

  EXPECT_FALSE(rs.is_live(0));  // deleted
  EXPECT_TRUE(rs.is_live(1));
  EXPECT_FALSE(rs.is_live(2));  // beyond the table
  EXPECT_FALSE(rs.get_by_slot(7).has_value());
  EXPECT_FALSE(rs.get_id(7).has_value());

  // A deleted id can be written again and is live in a fresh slot.
  ASSERT_EQ(*rs.set("a", {3}, std::nullopt), 2u);
  EXPECT_EQ(rs.len(), 2u);
  expect_consistent(rs);
}

TEST(RecordStoreTest, MetadataAccessors) {
  RecordStore rs(1);
  ASSERT_TRUE(rs.set("a", {1}, json{{"k", "a"}}).ok());
  ASSERT_TRUE(rs.set("b", {2}, std::nullopt).ok());
  ASSERT_TRUE(rs.set("c", {3}, json{{"k", "c"}}).ok());
  rs.remove("c");
  rs.take_dirty_slots();

  ASSERT_TRUE(rs.update_metadata(1, json{{"k", "b"}}).ok());
  EXPECT_EQ(*rs.get_slot("b"), 1u);  // the slot does not move
  EXPECT_EQ(bits(rs.take_dirty_slots()), (std::vector<uint32_t>{1}));
  EXPECT_EQ(rs.update_metadata(9, json::object()).message(), "Slot 9 not found");

  // Deleted slots are included in the metadata listing, records without metadata are not.
  auto md = rs.iter_metadata();
  ASSERT_EQ(md.size(), 3u);
  EXPECT_EQ(md[2], std::make_pair(2u, json{{"k", "c"}}));

  auto fields = rs.get_result_fields_by_slot(1);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->first, "b");
  EXPECT_EQ(fields->second, json({{"k", "b"}}));
}

TEST(RecordStoreTest, IterationAndVectorAccess) {
  RecordStore rs(2);
  for (const char* id : {"a", "b", "c", "d"}) {
    ASSERT_TRUE(rs.set(id, {float(id[0]), 0}, std::nullopt).ok());
  }
  rs.remove("b");
  auto live = rs.iter_live();
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[0].first, 0u);
  EXPECT_EQ(live[1].first, 2u);
  EXPECT_EQ(live[2].second.id, "d");
  EXPECT_EQ(rs.live_ids(), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(rs.live_vector_bytes(), 3u * 2 * 4);

  float first = rs.with_vector_by_slot(2, [](const std::vector<float>* v) {
    return v ? (*v)[0] : -1.0f;
  });
  EXPECT_EQ(first, float('c'));
  EXPECT_EQ(rs.with_vector_by_slot(99, [](const std::vector<float>* v) { return v == nullptr; }),
            true);

  const uint32_t wanted[] = {3, 99, 1};  // 1 is deleted but still holds its vector
  std::vector<uint32_t> seen = rs.with_vectors_by_slots(wanted, [](auto found) {
    std::vector<uint32_t> s;
    for (const auto& [slot, vec] : found) {
      EXPECT_EQ(vec.size(), 2u);
      s.push_back(slot);
    }
    return s;
  });
  EXPECT_EQ(seen, (std::vector<uint32_t>{3, 1}));

  // copy_vector, as checkpoints read the table: a deleted slot still copies; out of range or
  // another length leaves the destination as it was.
  std::vector<float> dst = {-1, -1};
  EXPECT_TRUE(rs.copy_vector(1, dst));
  EXPECT_EQ(dst, (std::vector<float>{float('b'), 0}));
  std::vector<float> untouched(2, -1);
  EXPECT_FALSE(rs.copy_vector(99, untouched));
  std::vector<float> longer(3, -1);
  EXPECT_FALSE(rs.copy_vector(2, longer));
  EXPECT_EQ(untouched, std::vector<float>(2, -1));
  EXPECT_EQ(longer, std::vector<float>(3, -1));
}

TEST(RecordStoreTest, CompactRenumbersDensely) {
  RecordStore rs(1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rs.set(std::to_string(i), {float(i)}, std::nullopt).ok());
  rs.remove("1");
  rs.remove("3");
  rs.take_dirty_slots();

  SlotRemap remap = rs.compact();
  EXPECT_EQ(remap, (SlotRemap{{0, 0}, {2, 1}, {4, 2}}));
  EXPECT_EQ(rs.deleted_count(), 0u);
  EXPECT_EQ(rs.slot_count(), 3u);
  EXPECT_EQ(rs.len(), 3u);
  EXPECT_EQ(bits(rs.dirty_slots()), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(*rs.get_slot("4"), 2u);
  EXPECT_EQ(rs.get("2")->vector, (std::vector<float>{2}));
  expect_consistent(rs);

  RecordStore empty(0);
  EXPECT_TRUE(empty.compact().empty());
  EXPECT_TRUE(empty.dirty_slots().isEmpty());
}

TEST(RecordStoreTest, DirtySetTakeAndRestore) {
  RecordStore rs(1);
  ASSERT_TRUE(rs.set("a", {1}, std::nullopt).ok());
  ASSERT_TRUE(rs.set("b", {1}, std::nullopt).ok());
  Roaring taken = rs.take_dirty_slots();
  EXPECT_EQ(bits(taken), (std::vector<uint32_t>{0, 1}));
  EXPECT_TRUE(rs.dirty_slots().isEmpty());
  ASSERT_TRUE(rs.set("c", {1}, std::nullopt).ok());  // dirtied meanwhile
  rs.restore_dirty_slots(taken);
  EXPECT_EQ(bits(rs.dirty_slots()), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(RecordStoreTest, FromSnapshotRebuildsMapping) {
  std::vector<std::optional<Record>> slots;
  slots.push_back(Record::New("a", {1}, json{{"x", 1}}));
  slots.push_back(std::nullopt);  // an empty slot
  slots.push_back(Record::New("b", {2}, std::nullopt));
  slots.push_back(Record::New("c", {3}, std::nullopt));
  slots.push_back(Record::New("a", {4}, std::nullopt));  // a later live copy of "a"
  Roaring deleted;
  deleted.add(3);

  RecordStore rs = RecordStore::from_snapshot(std::move(slots), deleted, 1);
  EXPECT_EQ(rs.dimensions(), 1u);
  EXPECT_EQ(rs.len(), 2u);
  EXPECT_EQ(*rs.get_slot("a"), 4u);
  EXPECT_FALSE(rs.get("c").has_value());
  EXPECT_FALSE(rs.get_by_slot(1).has_value());
  EXPECT_TRUE(rs.dirty_slots().isEmpty());
  // The shadowed earlier copy of "a" is retired so each id has exactly one live slot.
  EXPECT_EQ(bits(rs.deleted_bitmap()), (std::vector<uint32_t>{0, 3}));
  expect_consistent(rs);
}

TEST(RecordStoreTest, ConcurrentWritersKeepInvariants) {
  RecordStore rs(0);
  constexpr int kThreads = 4;
  constexpr int kOps = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&rs, t] {
      for (int i = 0; i < kOps; ++i) {
        // Ids overlap between threads so replacements and deletes of the same id race.
        std::string id = std::to_string((i * 7 + t) % 300);
        if (i % 5 == 4) {
          rs.remove(id);
        } else {
          ASSERT_TRUE(rs.set(id, {float(t), float(i)}, json{{"t", t}}).ok());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(rs.dimensions(), 2u);
  EXPECT_EQ(rs.slot_count(), size_t{kThreads} * kOps * 4 / 5);
  expect_consistent(rs);
  EXPECT_EQ(rs.len() + rs.deleted_count(), rs.slot_count());
}

// Ids that are only ever replaced, never deleted, are found by every read while writers
// replace them: a replacement moves the id from its old slot to the new one in one step.
TEST(RecordStoreTest, ReadersNeverMissAnIdBeingReplaced) {
  RecordStore rs(2);
  constexpr int kIds = 8;
  for (int i = 0; i < kIds; ++i) ASSERT_TRUE(rs.set(std::to_string(i), {0, 0}, json{{"v", 0}}).ok());
  std::atomic<int> writers_left{2};
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= 4000; ++i) {
        ASSERT_TRUE(rs.set(std::to_string(i % kIds), {float(t), float(i)}, json{{"v", i}}).ok());
      }
      writers_left--;
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; writers_left.load() > 0; ++i) {
        const std::string id = std::to_string(i % kIds);
        if (!rs.get(id)) misses++;
        if (!rs.live_slot(id)) misses++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(rs.len(), size_t{kIds});
  expect_consistent(rs);
}

TEST(RecordStoreTest, RacingFirstWritersAgreeOnOneDimension) {
  RecordStore rs(0);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&rs, &ok, t] {
      std::vector<float> v(size_t(t + 1), 1.0f);
      if (rs.set(std::to_string(t), v, std::nullopt).ok()) ok++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(rs.len(), 1u);
  EXPECT_NE(rs.dimensions(), 0u);
}

}  // namespace
}  // namespace tarndb
