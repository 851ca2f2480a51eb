/*
 * Converts a SegmentManifest to JSON text and back. Writing puts out a fixed set of keys; reading
 * takes them one at a time, checking the type of each, so a bad value costs only its own default
 * and the parsers have no error result. The two directions are not exact inverses: a non-finite
 * size ratio comes back as the default, and so do the HNSW parameters that are not written.
 */
#include "hnsw/segment_manifest.h"

#include "common/json_util.h"

#include <cmath>
#include <optional>

namespace tarndb {

namespace {

using nlohmann::json;

// A non-negative integer member, or none.
std::optional<uint64_t> uint_member(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  // A parsed integer counts as unsigned only when it has no minus sign, fraction or exponent, so
  // -3 and 1.5 both give none, as does a string.
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

uint64_t uint_or(const json& obj, const char* key, uint64_t fallback) {
  return uint_member(obj, key).value_or(fallback);
}

}  // namespace

std::string segment_manifest_json(const SegmentManifest& m) {
  // nlohmann's default object is an ordered std::map: keys come out in byte order.
  json j = json::object();
  j["dimensions"] = m.config.dimensions;
  j["distance_fn"] = std::string(metric_name(m.config.distance_fn));
  j["generation"] = m.generation;
  json policy = json::object();
  policy["enabled"] = m.merge_policy.enabled;
  policy["max_segments"] = m.merge_policy.max_segments;
  policy["min_segments"] = m.merge_policy.min_segments;
  policy["min_vectors"] = m.merge_policy.min_vectors;
  const float ratio = m.merge_policy.size_ratio_threshold;
  // JSON has no infinity or NaN, so such a ratio is stored as null. The reader wants a number
  // there and falls back to the default.
  policy["size_ratio_threshold"] = std::isfinite(ratio) ? json(static_cast<double>(ratio)) : json();
  j["merge_policy"] = std::move(policy);
  j["next_segment_id"] = m.next_segment_id;
  json params = json::object();
  params["ef_construction"] = m.config.params.ef_construction;
  params["m"] = m.config.params.m;
  params["max_level"] = m.config.params.max_level;
  j["params"] = std::move(params);
  // Quantization is written twice, as this name and as the boolean "use_quantization" below. Keep
  // the two in step, because the reader turns it on if either one says so.
  j["quantization_mode"] = m.config.quantization ? "sq8" : "none";
  j["segment_capacity"] = m.config.segment_capacity;
  j["segment_ids"] = m.segment_ids;
  j["use_quantization"] = m.config.quantization;
  j["version"] = 1;
  return j.dump(2);
}

MergePolicy parse_merge_policy(const json& manifest) {
  MergePolicy p;
  if (!manifest.is_object()) return p;
  auto it = manifest.find("merge_policy");
  if (it == manifest.end() || !it->is_object()) return p;
  const json& o = *it;
  if (auto e = o.find("enabled"); e != o.end() && e->is_boolean()) p.enabled = e->get<bool>();
  // The fallback is the value p already holds, so the defaults are defined in MergePolicy alone.
  p.min_segments = static_cast<size_t>(uint_or(o, "min_segments", p.min_segments));
  p.max_segments = static_cast<size_t>(uint_or(o, "max_segments", p.max_segments));
  p.min_vectors = static_cast<size_t>(uint_or(o, "min_vectors", p.min_vectors));
  if (auto r = o.find("size_ratio_threshold"); r != o.end() && r->is_number()) {
    p.size_ratio_threshold = static_cast<float>(r->get<double>());
  }
  return p;
}

SegmentManifest parse_segment_manifest(const json& j) {
  SegmentManifest m;
  m.config.dimensions = static_cast<size_t>(uint_or(j, "dimensions", 128));
  m.config.segment_capacity =
      static_cast<size_t>(uint_or(j, "segment_capacity", kDefaultSegmentCapacity));
  // Stays in force for a missing, non-string or unknown name.
  m.config.distance_fn = Metric::L2;
  if (j.is_object()) {
    if (auto it = j.find("distance_fn"); it != j.end() && it->is_string()) {
      const std::string name = it->get<std::string>();
      if (name == "Cosine") m.config.distance_fn = Metric::Cosine;
      if (name == "InnerProduct" || name == "NegativeDotProduct") {
        m.config.distance_fn = Metric::InnerProduct;
      }
    }
    bool sq8 = false;
    if (auto it = j.find("quantization_mode"); it != j.end() && it->is_string()) {
      sq8 = it->get<std::string>() == "sq8";
    }
    // The boolean is consulted only when the mode did not say "sq8": mode "none" with
    // "use_quantization" true still gives true.
    if (!sq8) {
      if (auto it = j.find("use_quantization"); it != j.end() && it->is_boolean()) {
        sq8 = it->get<bool>();
      }
    }
    m.config.quantization = sq8;
    if (auto it = j.find("segment_ids"); it != j.end()) {
      // All or nothing: one unusable element, as in [1, "2"], leaves the whole list empty.
      if (auto ids = json_u64_array(*it)) m.segment_ids = std::move(*ids);
    }
  }
  HNSWParams params;  // seed, ml and use_quantized_construction keep their defaults
  const json empty = json::object();
  // Points either at the empty object or into j, so the reads below need no separate case for
  // missing parameters.
  const json* p = &empty;
  if (j.is_object()) {
    if (auto it = j.find("params"); it != j.end() && it->is_object()) p = &*it;
  }
  params.m = static_cast<size_t>(uint_or(*p, "m", 16));
  params.ef_construction = static_cast<size_t>(uint_or(*p, "ef_construction", 100));
  // Keeps the low byte instead of clamping: 260 is 0x104 and becomes 4.
  params.max_level = static_cast<uint8_t>(uint_or(*p, "max_level", 8) & 0xFF);
  m.config.params = params;
  m.merge_policy = parse_merge_policy(j);
  m.generation = uint_or(j, "generation", 0);
  m.next_segment_id = uint_or(j, "next_segment_id", 0);
  return m;
}

}  // namespace tarndb
