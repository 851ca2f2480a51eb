// IdLocks: a fixed set of mutexes, one chosen by the hash of a record id. A single write of an
// id holds its id's mutex from its log entry until it is applied, so that two writes of one id
// reach the record table in the order the log holds them (and replay ends where the table is).
//
// Thread safety: `of` may be called from any thread; each mutex is an ordinary std::mutex. A
// thread holds at most one of them at a time.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>

namespace tarndb {

class IdLocks {
 public:
  std::mutex& of(std::string_view id) {
    return stripes_[std::hash<std::string_view>{}(id) % kStripes].mu;
  }

 private:
  static constexpr size_t kStripes = 64;
  // One cache line each, so that writers of different ids do not share one.
  struct alignas(64) Stripe {
    std::mutex mu;
  };
  std::array<Stripe, kStripes> stripes_;
};

}  // namespace tarndb
