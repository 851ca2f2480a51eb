/*
 * Exercises saving and loading against real temporary directories. Most tests get a manager from
 * manager_with, whose segment ids and sizes are predictable, save it, alter the directory by hand
 * or inject a fault, and then look at the files and at what a fresh load returns. The manifest
 * reader is also tested alone, on short JSON texts. Because vectors come from fixed seeds,
 * searches on two managers can be compared directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <iterator>

#include "hnsw/pending_merge_marker.h"
#include "hnsw/segment_file.h"
#include "hnsw/segment_manager.h"
#include "hnsw/segment_manifest.h"
#include "hnsw/test_util.h"
#include "io/fault_injection.h"
#include "io/test_temp_dir.h"

namespace tarndb {
namespace {

using testing::random_vectors;
using testing::row;

constexpr size_t kDims = 8;
namespace fs = std::filesystem;

SegmentConfig small_config(size_t capacity) {
  SegmentConfig c;
  c.dimensions = kDims;
  c.segment_capacity = capacity;
  c.params.m = 4;
  c.params.ef_construction = 40;
  return c;
}

// A manager with frozen segments of 50 vectors each (merging off) and `extra` vectors left in
// the mutable segment.
std::unique_ptr<SegmentManager> manager_with(size_t frozen, size_t extra) {
  auto m = SegmentManager::create(small_config(50));
  EXPECT_TRUE(m.ok());
  MergePolicy never;
  // Thresholds far above the handful of segments a test makes, so ids and counts do not shift
  // through a merge.
  never.max_segments = 1000;
  never.min_segments = 1000;
  (*m)->set_merge_policy(never);
  std::vector<float> data = random_vectors(50 * frozen + extra, kDims, 5);
  for (size_t i = 0; i < 50 * frozen + extra; ++i) {
    // The slot is the insertion index, so the slots run from 0 without gaps and a test can pick an
    // unused one such as 500.
    EXPECT_TRUE((*m)->insert_into_published_mutable(row(data, kDims, i), uint32_t(i)).ok());
  }
  return std::move(m).value();
}

// Both file helpers work in binary mode, so a manifest can be compared byte for byte and put back
// exactly.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// The temporary stream closes at the end of the statement, so the text is in the file before the
// next step reads it.
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The same seed gives the same query. Slots are returned in result order, so comparing two
// managers checks ranking as well as content.
std::vector<uint32_t> slots_of(const SegmentManager& m, uint32_t query_seed) {
  auto hits = m.search(random_vectors(1, kDims, query_seed), 10, 64);
  EXPECT_TRUE(hits.ok());
  std::vector<uint32_t> out;
  for (const auto& h : *hits) out.push_back(h.slot);
  return out;
}

TEST(SegmentPersistenceTest, SaveLoadRoundTripAndIdempotentSave) {
  TestTempDir tmp;
  // The subdirectory does not exist yet, so the save has to create it.
  const fs::path dir = fs::path(tmp.path()) / "db.segments";
  auto m = manager_with(3, 20);
  ASSERT_TRUE(m->save(dir).ok());
  // 3 * 50 + 20 vectors make three full segments and one of 20.
  EXPECT_EQ(m->frozen_count(), 4u) << "the mutable segment is frozen by the save";
  EXPECT_EQ(m->mutable_len(), 0u);
  for (uint64_t id : {0, 1, 2, 3}) EXPECT_TRUE(fs::exists(dir / segment_file_name(id)));
  // Taken before the second save, to show later that the existing segment file was not rewritten.
  const auto before = fs::last_write_time(dir / "segment_0.bin");

  auto loaded = SegmentManager::load_with(dir);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_EQ((*loaded)->generation(), m->generation());
  EXPECT_EQ((*loaded)->next_segment_id(), 4u);
  EXPECT_EQ((*loaded)->len(), 170u);
  EXPECT_EQ((*loaded)->config(), m->config());
  EXPECT_EQ((*loaded)->merge_policy().min_segments, 1000u);
  for (uint32_t q = 0; q < 10; ++q) EXPECT_EQ(slots_of(**loaded, q), slots_of(*m, q));

  // Saving again rewrites only the manifest.
  const uint64_t gen = m->generation();
  ASSERT_TRUE(m->save(dir).ok());
  EXPECT_EQ(m->generation(), gen + 1);
  EXPECT_EQ(fs::last_write_time(dir / "segment_0.bin"), before);
  EXPECT_NE(slurp(dir / "manifest.json").find("\"generation\": " + std::to_string(gen + 1)),
            std::string::npos);

  // The loaded manager keeps inserting and saving where the old one stopped.
  std::vector<float> v = random_vectors(1, kDims, 77);
  ASSERT_TRUE((*loaded)->insert_into_published_mutable(v, 500).ok());
  ASSERT_TRUE((*loaded)->save(dir).ok());
  // The loaded manager continues at id 4. Reusing an id from 0 to 3 would find that file present,
  // and the new vector would never reach the disk.
  EXPECT_TRUE(fs::exists(dir / "segment_4.bin"));
}

TEST(SegmentPersistenceTest, ManifestTextAndLenientReading) {
  SegmentManifest m;
  m.config = small_config(77);
  m.config.distance_fn = Metric::Cosine;
  m.generation = 3;
  m.next_segment_id = 9;
  m.segment_ids = {4, 8};
  // Infinity cannot survive the round trip: it is written as null and read back as the default,
  // 4.0f.
  m.merge_policy.size_ratio_threshold = std::numeric_limits<float>::infinity();
  const std::string text = segment_manifest_json(m);
  EXPECT_NE(text.find("\"size_ratio_threshold\": null"), std::string::npos);
  // Byte order puts "dimensions" first because 'm' sorts before 's'.
  EXPECT_LT(text.find("\"dimensions\""), text.find("\"distance_fn\""));
  const SegmentManifest back = parse_segment_manifest(nlohmann::json::parse(text));
  EXPECT_EQ(back.config, m.config);
  EXPECT_EQ(back.segment_ids, m.segment_ids);
  EXPECT_EQ(back.generation, 3u);
  EXPECT_EQ(back.next_segment_id, 9u);
  EXPECT_EQ(back.merge_policy.size_ratio_threshold, 4.0f);

  struct Case {
    const char* json;
    std::function<void(const SegmentManifest&)> check;
  };
  // Each text holds only the keys under test, so the checks also cover the defaults of absent
  // ones.
  const std::vector<Case> cases = {
      {R"({"quantization_mode": "none", "use_quantization": true})",
       [](const SegmentManifest& s) { EXPECT_TRUE(s.config.quantization); }},
      {R"({"distance_fn": "NegativeDotProduct"})",
       [](const SegmentManifest& s) { EXPECT_EQ(s.config.distance_fn, Metric::InnerProduct); }},
      {R"({"distance_fn": "Manhattan", "dimensions": -3, "generation": 1.5})",
       [](const SegmentManifest& s) {
         // Three unusable values in one text: an unknown metric name, a negative integer and a
         // fraction. Each falls back without affecting the others.
         EXPECT_EQ(s.config.distance_fn, Metric::L2);
         EXPECT_EQ(s.config.dimensions, 128u);
         EXPECT_EQ(s.generation, 0u);
       }},
      {R"({"segment_ids": [1, "2"], "params": {"m": 8, "max_level": 260}})",
       [](const SegmentManifest& s) {
         // The valid 1 is dropped along with the string "2", as the list is taken whole or not at
         // all.
         EXPECT_TRUE(s.segment_ids.empty());
         EXPECT_EQ(s.config.params.m, 8u);
         // 260 & 0xFF is 4.
         EXPECT_EQ(s.config.params.max_level, 4);
         EXPECT_EQ(s.config.params.ef_construction, 100u);
       }},
      {R"([1, 2])",
       [](const SegmentManifest& s) {
         // A top-level array reads like an object with no keys.
         EXPECT_EQ(s.config.segment_capacity, kDefaultSegmentCapacity);
         EXPECT_TRUE(s.merge_policy.enabled);
       }},
      {R"({"merge_policy": {"enabled": false, "min_vectors": 5, "size_ratio_threshold": 2}})",
       [](const SegmentManifest& s) {
         EXPECT_FALSE(s.merge_policy.enabled);
         EXPECT_EQ(s.merge_policy.min_vectors, 5u);
         // The ratio accepts a JSON integer, so 2 becomes 2.0f.
         EXPECT_EQ(s.merge_policy.size_ratio_threshold, 2.0f);
         // Not in the text, so this is MergePolicy's own default.
         EXPECT_EQ(s.merge_policy.max_segments, 8u);
       }},
  };
  for (const Case& c : cases) {
    // Prints the JSON text with a failure, since all cases share one loop.
    SCOPED_TRACE(c.json);
    c.check(parse_segment_manifest(nlohmann::json::parse(c.json)));
  }
}

TEST(SegmentPersistenceTest, DamagedManifestOrSegmentFailsTheLoad) {
  TestTempDir tmp;
  const fs::path dir = tmp.path();
  ASSERT_TRUE(manager_with(2, 0)->save(dir).ok());
  const std::string manifest = slurp(dir / "manifest.json");

  spit(dir / "manifest.json", "{not json");
  EXPECT_FALSE(SegmentManager::load_with(dir).ok());
  // Restores the good manifest so that the next failure can come only from the cut segment file.
  spit(dir / "manifest.json", manifest);
  fs::resize_file(dir / "segment_1.bin", 100);
  auto broken = SegmentManager::load_with(dir);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(hnsw_error_kind(broken.status()), HNSWErrorKind::Storage);
  // A listed file that is gone must fail the load too, not shorten the list silently.
  fs::remove(dir / "segment_1.bin");
  EXPECT_FALSE(SegmentManager::load_with(dir).ok());
}

TEST(SegmentPersistenceTest, SaveRemovesStrayFilesOnly) {
  TestTempDir tmp;
  const fs::path dir = tmp.path();
  // A mix of names the cleanup must tell apart: an unlisted segment, temporary files, and near
  // misses that belong to someone else.
  for (const char* name : {"segment_99.bin", "segment_3.bin.tmp", "manifest.json.tmp",
                           "segment_.bin", "segment_x1.bin", "notes.txt", "pending_merge.meta.tmp"}) {
    spit(dir / name, "x");
  }
  ASSERT_TRUE(manager_with(1, 0)->save(dir).ok());
  // The manifest's temporary file disappears by another route than the rest: the save truncates
  // it, fills it and renames it.
  for (const char* gone : {"segment_99.bin", "segment_3.bin.tmp", "manifest.json.tmp"}) {
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  }
  // "segment_.bin" has no digits and "segment_x1.bin" has a letter, so neither yields an id.
  // "pending_merge.meta.tmp" has neither of the two temporary endings the cleanup looks for.
  for (const char* kept : {"segment_0.bin", "segment_.bin", "segment_x1.bin", "notes.txt",
                           "pending_merge.meta.tmp", "manifest.json"}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }
}

TEST(SegmentPersistenceTest, FailedSaveKeepsPreviousFiles) {
  TestTempDir tmp;
  const fs::path dir = tmp.path();
  auto m = manager_with(1, 0);
  ASSERT_TRUE(m->save(dir).ok());
  const std::string manifest = slurp(dir / "manifest.json");
  FaultInjectionFileSystem faults;
  // Segment 0 is already on disk, so this save goes straight to the manifest and fails at its
  // rename.
  faults.fail(FaultOp::kRename, 1, "manifest.json");
  Status st = m->save(dir, &faults);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("Storage error: Failed to rename manifest file: ", 0), 0u);
  // The new text reached only the temporary file, so the old manifest is unchanged.
  EXPECT_EQ(slurp(dir / "manifest.json"), manifest);

  std::vector<float> v = random_vectors(1, kDims, 1);
  // One more vector forces the next save to write a new file, segment 1.
  ASSERT_TRUE(m->insert_into_published_mutable(v, 90).ok());
  faults.fail(FaultOp::kSync, 1, "segment_1.bin.tmp");
  EXPECT_FALSE(m->save(dir, &faults).ok());
  EXPECT_FALSE(fs::exists(dir / "segment_1.bin"));
  // The save returns before its own cleanup, so the temporary file must have been removed by the
  // failed segment write itself.
  EXPECT_FALSE(fs::exists(dir / "segment_1.bin.tmp"));
}

// The states a left-over marker can be found in at open.
TEST(SegmentPersistenceTest, PendingMergeMarkerAtOpen) {
  // Only Applies may change the list. The others each break one condition, and the load must then
  // keep the original three segments.
  enum class State { Applies, SourceMissing, CountMismatch, MergedFileBroken, NotJson, MergedListed };
  for (State state : {State::Applies, State::SourceMissing, State::CountMismatch,
                      State::MergedFileBroken, State::NotJson, State::MergedListed}) {
    SCOPED_TRACE(static_cast<int>(state));
    TestTempDir tmp;
    const fs::path dir = tmp.path();
    auto m = manager_with(3, 0);  // segments 0, 1, 2 of 50 vectors
    ASSERT_TRUE(m->save(dir).ok());
    // The merged segment: segments 0 and 1 rebuilt as one, id 7.
    FrozenList sources(m->read_view()->frozen().begin(), m->read_view()->frozen().begin() + 2);
    std::vector<std::span<const float>> vectors;
    std::vector<uint32_t> slots;
    ASSERT_TRUE(collect_from_segments(sources, vectors, slots).ok());
    auto merged = build_merged_index(m->config(), vectors, slots);
    ASSERT_TRUE(merged.ok());
    // Written after the save, so the file is on disk while the manifest still lists 0, 1 and 2, as
    // when a merge stops before its manifest is saved.
    ASSERT_TRUE(FrozenSegment(std::move(merged).value(), 7).save(dir / "segment_7.bin").ok());
    // Merged id 7, sources 0 and 1, and 50 + 50 = 100 vectors.
    PendingMergeMarker marker{7, {0, 1}, 100};
    // Id 5 is not in the manifest.
    if (state == State::SourceMissing) marker.source_ids = {0, 5};
    if (state == State::CountMismatch) marker.total_vectors = 150;
    // Segment 2 is live, so dropping this marker must not delete its file.
    if (state == State::MergedListed) marker.merged_segment_id = 2;
    ASSERT_TRUE(write_pending_merge_marker(dir, marker).ok());
    if (state == State::MergedFileBroken) fs::resize_file(dir / "segment_7.bin", 10);
    if (state == State::NotJson) spit(dir / kPendingMergeFileName, "{");

    auto loaded = SegmentManager::load_with(dir);
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    EXPECT_FALSE(fs::exists(dir / kPendingMergeFileName));
    // The total is the same either way: 3 * 50 unmerged, or 100 + 50 merged.
    EXPECT_EQ((*loaded)->len(), 150u);
    std::vector<uint64_t> ids;
    for (const auto& s : (*loaded)->read_view()->frozen()) ids.push_back(s->id());
    if (state == State::Applies) {
      EXPECT_EQ(ids, (std::vector<uint64_t>{7, 2}));
      EXPECT_EQ((*loaded)->next_segment_id(), 8u);
      // Applying the marker left the source files alone; this save lists 7 and 2 and deletes the
      // rest.
      ASSERT_TRUE((*loaded)->save(dir).ok());
      EXPECT_FALSE(fs::exists(dir / "segment_0.bin"));
      EXPECT_TRUE(fs::exists(dir / "segment_7.bin"));
    } else {
      EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 2}));
      EXPECT_TRUE(fs::exists(dir / "segment_2.bin")) << "a listed segment is never removed";
      // Only these two states drop a readable marker that names 7 as an unlisted id, which is when
      // the load itself deletes the merged file.
      if (state == State::SourceMissing || state == State::CountMismatch) {
        EXPECT_FALSE(fs::exists(dir / "segment_7.bin"));
      }
    }
  }
}

}  // namespace
}  // namespace tarndb
