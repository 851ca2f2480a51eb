/*
 * Checks encode_manifest and decode_manifest against each other and against fixed bytes. A sample
 * manifest goes through both and is compared field by field. The other tests pin exact encodings,
 * show that equal manifests encode alike, and give the decoder damaged or shortened input to check
 * its error messages.
 */
#include "storage/manifest.h"

#include <gtest/gtest.h>

#include "common/encoding.h"

namespace tarndb {
namespace {

TarnManifest sample_manifest() {
  TarnManifest m;
  m.nodes = {{8192, 100, SegmentType::IndexMetadata}, {16384, 7, SegmentType::MultiVectors}};
  m.max_node_id = 3;
  m.deleted.add(1);
  m.deleted.add(2);
  m.id_to_index = {{"a", 0}, {"b", 3}};
  m.index_to_id = {{0, "a"}, {3, "b"}};
  // Slot 3 carries text that is not JSON, so the round trip also shows that metadata passes
  // through unparsed.
  m.metadata = {{0, R"({"x":1})"}, {3, "not json"}};
  m.metadata_index = ByteBuffer{9, 9};
  m.config = {{"count", 2}, {"dimensions", 4}};
  // Present but empty, unlike multivec_offsets and edge_store_bytes, which stay unset; the round
  // trip must keep the two states apart.
  m.sparse_index_bytes = ByteBuffer{};
  return m;
}

TEST(Manifest, EmptyManifestBytes) {
  // Fixed bytes catch an encoder and decoder that change together, which a round trip cannot see.
  ByteBuffer expected = {0, 0, 0, 8, 0x3A, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(encode_manifest(TarnManifest{}), expected);
}

TEST(Manifest, RoundTrip) {
  const TarnManifest m = sample_manifest();
  auto d = decode_manifest(encode_manifest(m));
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->nodes, m.nodes);
  EXPECT_FALSE(d->prev_manifest.has_value());
  EXPECT_EQ(d->max_node_id, 3u);
  EXPECT_TRUE(d->deleted == m.deleted);
  EXPECT_EQ(d->id_to_index, m.id_to_index);
  EXPECT_EQ(d->index_to_id, m.index_to_id);
  EXPECT_EQ(d->metadata, m.metadata);
  EXPECT_EQ(d->metadata_index, m.metadata_index);
  EXPECT_EQ(d->config, m.config);
  EXPECT_FALSE(d->multivec_offsets.has_value());
  EXPECT_EQ(d->sparse_index_bytes, ByteBuffer{});
  EXPECT_FALSE(d->edge_store_bytes.has_value());
}

TEST(Manifest, SegmentTypeTravelsAsItsPosition) {
  TarnManifest m;
  m.nodes = {{1, 2, SegmentType::Vectors}, {3, 4, SegmentType::SparseVectors}};
  const ByteBuffer b = encode_manifest(m);
  // Count 2, then three one-byte values per node: 1, 2, 0 for Vectors and 3, 4, 7 for
  // SparseVectors, so reordering SegmentType would change the stored bytes.
  EXPECT_EQ(ByteBuffer(b.begin(), b.begin() + 7), (ByteBuffer{2, 1, 2, 0, 3, 4, 7}));
  EXPECT_EQ(decode_manifest(b)->nodes, m.nodes);

  ByteBuffer bad = b;
  bad[6] = 8;  // one past the last variant
  EXPECT_EQ(decode_manifest(bad).status().message(), "unknown variant index 8, expected below 8");
}

TEST(Manifest, EqualManifestsGiveEqualBytes) {
  // Hash-map iteration order depends on insertion history; the encoding must not.
  TarnManifest a, b;
  for (int i = 0; i < 200; ++i) a.id_to_index["id" + std::to_string(i)] = i;
  for (int i = 199; i >= 0; --i) b.id_to_index["id" + std::to_string(i)] = i;
  b.id_to_index.rehash(1024);
  EXPECT_EQ(encode_manifest(a), encode_manifest(b));
}

TEST(Manifest, PrevManifestIsReadAndIgnoredAndTruncationFails) {
  TarnManifest m = sample_manifest();
  m.prev_manifest = 77;
  const ByteBuffer b = encode_manifest(m);
  auto d = decode_manifest(b);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->config, m.config);
  // Every proper prefix, the empty one included, must end in the same error rather than a partial
  // manifest.
  for (size_t n = 0; n < b.size(); ++n) {
    EXPECT_EQ(decode_manifest(ByteSpan(b.data(), n)).status().message(), kUnexpectedEndMessage)
        << n;
  }
}

}  // namespace
}  // namespace tarndb
