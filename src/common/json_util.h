// The metadata model's view of JSON values (nlohmann::json).
//
// nlohmann's own `operator==` treats the integer 1 and the float 1.0 as equal, and its parser
// stores `5` as unsigned but `-5` as signed. The metadata model instead has three kinds of
// number that never equal each other: non-negative integers (whether stored signed or unsigned),
// negative integers and floats. Every comparison of metadata values goes through `json_equal`.
//
// Thread safety: pure functions over values the caller owns.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarndb {

//! The three kinds of JSON number of the metadata model.
enum class JsonNumberKind : uint8_t {
  kNonNegativeInt,  // unsigned, or signed >= 0
  kNegativeInt,
  kFloat,
};

//! The kind of a number, or nothing when `v` is not a number.
std::optional<JsonNumberKind> json_number_kind(const nlohmann::json& v);

//! The number as f64: integers converted with round-to-nearest, floats as they are. Nothing for
//! values that are not numbers. Indexing and comparisons must both use this one conversion.
std::optional<double> json_number_as_f64(const nlohmann::json& v);

//! True when `v` is an integer whose f64 conversion is exact (|v| <= 2^53, or a wider value
//! that happens to be representable). False for floats and non-numbers.
bool json_integer_exact_in_f64(const nlohmann::json& v);

//! Structural equality: same kind (numbers split as above), strings byte-equal, arrays pairwise,
//! objects with the same keys and equal values. Floats compare as f64 (so NaN equals nothing
//! and -0.0 equals 0.0). Uses a heap work list, not the call stack, whatever the nesting depth.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

//! The elements of `v` when it is an array of non-negative integers; nothing otherwise.
std::optional<std::vector<uint64_t>> json_u64_array(const nlohmann::json& v);

//! A copy of `v` made with a heap work list. nlohmann's own copy recurses once per level of
//! nesting, which deeply nested metadata could turn into a stack overflow (notably on worker
//! threads, whose stacks are smaller); every copy of stored metadata goes through this.
nlohmann::json json_deep_copy(const nlohmann::json& v);

}  // namespace tarndb
