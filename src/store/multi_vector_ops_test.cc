#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "index/muvera/muvera_encoder.h"
#include "io/test_temp_dir.h"
#include "storage/container.h"
#include "store/vector_store.h"

namespace tarndb {
namespace {

using Rows = std::vector<std::vector<float>>;

Rows random_rows(std::mt19937& rng, size_t n, size_t dim) {
  std::normal_distribution<float> normal;
  Rows rows(n, std::vector<float>(dim));
  for (auto& row : rows) {
    for (float& x : row) x = normal(rng);
  }
  return rows;
}

MultiVectorConfig small_config() {
  MultiVectorConfig c;
  c.d_proj = 4;
  return c;
}

// Writers (single and list form) and searchers on all three paths at once; every write lands
// with its tokens at its own slot.
TEST(MultiVectorOpsTest, ConcurrentWritersAndSearchers) {
  auto store = std::move(VectorStore::multi_vector_with(8, small_config())).value();
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 60;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int i = 0; i < kPerWriter; ++i) {
        std::string id = std::to_string(w);
        id.append("-").append(std::to_string(i));
        Status st;
        if (i % 3 == 0) {
          std::vector<MultiVectorItem> items;
          items.push_back({id, random_rows(rng, 1 + i % 5, 8), nlohmann::json::object()});
          st = store->store_items(std::move(items)).status();
        } else {
          st = store->store(id, random_rows(rng, 1 + i % 5, 8), nlohmann::json::object());
        }
        if (!st.ok()) failed = true;
      }
    });
  }
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&, s] {
      std::mt19937 rng(100 + s);
      for (int i = 0; i < 60; ++i) {
        const Rerank mode = i % 3 == 0 ? Rerank::Off() : i % 3 == 1 ? Rerank::On() : Rerank::Factor(2);
        if (!store->query_with_options(random_rows(rng, 3, 8), 5, SearchOptions().with_rerank(mode)).ok()) {
          failed = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(store->len(), size_t{kWriters * kPerWriter});
  std::mt19937 rng(0);
  for (int i = 0; i < kPerWriter; ++i) {
    const Rows rows = random_rows(rng, 1 + i % 5, 8);
    const std::optional<TokenMatrix> got = store->get_tokens(std::to_string(0).append("-").append(std::to_string(i)));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->count(), rows.size());
    for (size_t t = 0; t < rows.size(); ++t) {
      EXPECT_EQ(std::vector<float>(got->row(t), got->row(t) + 8), rows[t]);
    }
  }
}

// The settings are durable from creation, and the log alone brings back the tokens.
TEST(MultiVectorOpsTest, ReopenWithoutFlushKeepsSettingsAndTokens) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  std::mt19937 rng(1);
  const Rows a = random_rows(rng, 3, 8);
  {
    auto store = std::move(VectorStore::multi_vector_with(8, small_config())).value();
    ASSERT_TRUE(store->persist(base).ok());
  }
  {
    auto store = VectorStore::open(base);
    ASSERT_TRUE(store.ok()) << store.status().message();
    ASSERT_TRUE((*store)->is_multi_vector());
    EXPECT_EQ((*store)->dimensions(), 512u);
    ASSERT_TRUE((*store)->store("a", a, nlohmann::json::object()).ok());
    ASSERT_TRUE((*store)->store("b", random_rows(rng, 2, 8), nlohmann::json::object()).ok());
    ASSERT_TRUE((*store)->delete_batch(std::vector<std::string>{"b"}).ok());
  }
  auto store = VectorStore::open(base);
  ASSERT_TRUE(store.ok()) << store.status().message();
  const std::optional<TokenMatrix> got = (*store)->get_tokens("a");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->values.size(), 24u);
  EXPECT_EQ(std::vector<float>(got->row(2), got->row(2) + 8), a[2]);
  EXPECT_FALSE((*store)->get_tokens("b").has_value());
  EXPECT_EQ((*store)->len(), 1u);
}

// A write whose log entries reach the checkpoint threshold checkpoints with its tokens already
// in place: the container it writes holds them, and a reopen finds them although the log was
// emptied.
TEST(MultiVectorOpsTest, TheLogCheckpointOfAWriteIncludesItsTokens) {
  TestTempDir dir;
  const std::string base = dir.file("db");
  std::mt19937 rng(2);
  const Rows last = random_rows(rng, 2, 8);
  {
    auto store = std::move(VectorStore::multi_vector_with(8, small_config())).value();
    ASSERT_TRUE(store->persist(base).ok());
    // Two entries per record (insert, tokens): one short of the threshold.
    std::vector<MultiVectorItem> items;
    for (size_t i = 0; i + 1 < kWalCheckpointThreshold / 2; ++i) {
      items.push_back({std::to_string(i), random_rows(rng, 1, 8), nlohmann::json::object()});
    }
    ASSERT_TRUE(store->store_items(std::move(items)).ok());
    EXPECT_EQ(store->info().wal_entries, kWalCheckpointThreshold - 2);
    ASSERT_TRUE(store->store("last", last, nlohmann::json::object()).ok());
    EXPECT_EQ(store->info().wal_entries, 0u);  // the checkpoint ran inside the write
  }
  auto store = VectorStore::open(base);
  ASSERT_TRUE(store.ok()) << store.status().message();
  EXPECT_EQ((*store)->len(), kWalCheckpointThreshold / 2);
  const std::optional<TokenMatrix> got = (*store)->get_tokens("last");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::vector<float>(got->row(1), got->row(1) + 8), last[1]);
}

// Settings read back from a container are checked like those given to open: a partition count
// that cannot be allocated, or settings whose encoding does not match the stored vectors, fail
// the open with a message instead of aborting or misreading every encoding.
TEST(MultiVectorOpsTest, InvalidPersistedSettingsFailTheOpen) {
  struct Case {
    const char* key;
    uint64_t value;
    const char* message;
  };
  const Case cases[] = {
      {kConfigMuveraPartitionBits, 200, "partition_bits must be between 0 and 16, got 200"},
      {kConfigMuveraTokenDim, 0, "token dimension must be between 1 and 1048576, got 0"},
      {kConfigMuveraRepetitions, 4,
       "they give encodings of 256 values, but the database's vectors have 512"},
  };
  for (const Case& c : cases) {
    TestTempDir dir;
    const std::string base = dir.file("db");
    {
      auto store = std::move(VectorStore::multi_vector_with(8, small_config())).value();
      ASSERT_TRUE(store->persist(base).ok());
    }
    {
      auto file = TarnFile::open(base);
      ASSERT_TRUE(file.ok());
      ASSERT_TRUE((*file)->put_config(c.key, c.value).ok());
      ASSERT_TRUE((*file)->write_tarn_manifest(ManifestRecords{}, CheckpointOptions{}).ok());
    }
    auto reopened = VectorStore::open(base);
    ASSERT_FALSE(reopened.ok()) << c.message;
    EXPECT_NE(reopened.status().message().find(c.message), std::string::npos)
        << reopened.status().message();
  }
}

}  // namespace
}  // namespace tarndb
