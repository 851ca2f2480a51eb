#include "common/json_util.h"

#include <utility>
#include <vector>

namespace tarndb {

using nlohmann::json;

std::optional<JsonNumberKind> json_number_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::number_unsigned:
      return JsonNumberKind::kNonNegativeInt;
    case json::value_t::number_integer:
      return v.get_ref<const json::number_integer_t&>() < 0 ? JsonNumberKind::kNegativeInt
                                                            : JsonNumberKind::kNonNegativeInt;
    case json::value_t::number_float:
      return JsonNumberKind::kFloat;
    default:
      return std::nullopt;
  }
}

std::optional<double> json_number_as_f64(const json& v) {
  switch (v.type()) {
    case json::value_t::number_unsigned:
      return static_cast<double>(v.get_ref<const json::number_unsigned_t&>());
    case json::value_t::number_integer:
      return static_cast<double>(v.get_ref<const json::number_integer_t&>());
    case json::value_t::number_float:
      return v.get_ref<const json::number_float_t&>();
    default:
      return std::nullopt;
  }
}

bool json_integer_exact_in_f64(const json& v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  if (v.type() == json::value_t::number_unsigned) {
    const uint64_t u = v.get_ref<const json::number_unsigned_t&>();
    const double d = static_cast<double>(u);
    // d may round up to 2^64, which has no uint64 value; test before converting back.
    return d < kTwo64 && static_cast<uint64_t>(d) == u;
  }
  if (v.type() == json::value_t::number_integer) {
    const int64_t i = v.get_ref<const json::number_integer_t&>();
    const double d = static_cast<double>(i);
    return d < kTwo63 && static_cast<int64_t>(d) == i;  // d >= -2^63 always holds
  }
  return false;
}

namespace {

// A non-negative integer as uint64, whichever way nlohmann stored it.
uint64_t non_negative_value(const json& v) {
  if (v.type() == json::value_t::number_unsigned) {
    return v.get_ref<const json::number_unsigned_t&>();
  }
  return static_cast<uint64_t>(v.get_ref<const json::number_integer_t&>());
}

// Both values are numbers: equal only within one kind.
bool numbers_equal(const json& a, const json& b) {
  const auto ka = json_number_kind(a);
  const auto kb = json_number_kind(b);
  if (ka != kb) return false;
  switch (*ka) {
    case JsonNumberKind::kFloat:
      return a.get_ref<const json::number_float_t&>() == b.get_ref<const json::number_float_t&>();
    case JsonNumberKind::kNegativeInt:
      return a.get_ref<const json::number_integer_t&>() ==
             b.get_ref<const json::number_integer_t&>();
    case JsonNumberKind::kNonNegativeInt:
      // Either side may be stored signed or unsigned; both are >= 0 here.
      return non_negative_value(a) == non_negative_value(b);
  }
  return false;
}

using PairList = std::vector<std::pair<const json*, const json*>>;

// Compares the values themselves; for arrays and objects only their sizes and keys, queueing
// the element pairs on `pending` for the caller's loop.
bool shallow_equal(const json& a, const json& b, PairList& pending) {
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::boolean:
      return a.get_ref<const json::boolean_t&>() == b.get_ref<const json::boolean_t&>();
    case json::value_t::string:
      return a.get_ref<const json::string_t&>() == b.get_ref<const json::string_t&>();
    case json::value_t::array: {
      const auto& xa = a.get_ref<const json::array_t&>();
      const auto& xb = b.get_ref<const json::array_t&>();
      if (xa.size() != xb.size()) return false;
      for (size_t i = 0; i < xa.size(); ++i) pending.emplace_back(&xa[i], &xb[i]);
      return true;
    }
    case json::value_t::object: {
      const auto& oa = a.get_ref<const json::object_t&>();
      const auto& ob = b.get_ref<const json::object_t&>();
      if (oa.size() != ob.size()) return false;
      // Both maps iterate in key order, so equal objects line up entry by entry.
      for (auto ia = oa.begin(), ib = ob.begin(); ia != oa.end(); ++ia, ++ib) {
        if (ia->first != ib->first) return false;
        pending.emplace_back(&ia->second, &ib->second);
      }
      return true;
    }
    case json::value_t::binary:
      return a.get_binary() == b.get_binary();
    default:
      return false;  // discarded values equal nothing
  }
}

}  // namespace

bool json_equal(const json& a, const json& b) {
  // An explicit work list instead of recursion: metadata may nest deeper than a thread's stack
  // could follow.
  PairList pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (!shallow_equal(*x, *y, pending)) return false;
  }
  return true;
}

json json_deep_copy(const json& v) {
  json out;
  // (source, destination) pairs still to copy. A destination is an element or member slot of
  // a container that is complete in size before its slots are queued, so the pointer stays
  // valid until the slot is filled.
  std::vector<std::pair<const json*, json*>> pending{{&v, &out}};
  while (!pending.empty()) {
    auto [src, dst] = pending.back();
    pending.pop_back();
    switch (src->type()) {
      case json::value_t::array: {
        const auto& from = src->get_ref<const json::array_t&>();
        *dst = json::array();
        auto& to = dst->get_ref<json::array_t&>();
        to.resize(from.size());
        for (size_t i = 0; i < from.size(); ++i) pending.emplace_back(&from[i], &to[i]);
        break;
      }
      case json::value_t::object: {
        const auto& from = src->get_ref<const json::object_t&>();
        *dst = json::object();
        auto& to = dst->get_ref<json::object_t&>();
        for (const auto& [key, value] : from) {
          json& slot = to.emplace_hint(to.end(), key, nullptr)->second;
          pending.emplace_back(&value, &slot);
        }
        break;
      }
      default:
        *dst = *src;  // a scalar: no nesting below it
        break;
    }
  }
  return out;
}

std::optional<std::vector<uint64_t>> json_u64_array(const nlohmann::json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<uint64_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_number_unsigned()) return std::nullopt;
    out.push_back(e.get<uint64_t>());
  }
  return out;
}

}  // namespace tarndb
