// SharedStorage's sync thread: group commit of the log entries writers wait for.
#include <algorithm>
#include <mutex>

#include "storage/backend.h"

namespace tarndb {

SharedStorage::~SharedStorage() {
  {
    // Set under the mutex so the sync thread cannot test stop_, miss the change and then sleep
    // through the notification.
    std::lock_guard group(sync_mu_);
    stop_ = true;
  }
  work_.notify_all();
  if (syncer_.joinable()) syncer_.join();
}

void SharedStorage::start_locked() {
  if (!syncer_.joinable()) syncer_ = std::thread([this] { sync_loop(); });
}

void SharedStorage::begin_sync(uint64_t seq) {
  {
    std::lock_guard group(sync_mu_);
    // An equal or later request already covers seq.
    if (seq <= std::max(synced_, requested_)) return;
    requested_ = seq;
    start_locked();
  }
  work_.notify_one();
}

Status SharedStorage::sync_through(uint64_t seq) {
  begin_sync(seq);
  std::unique_lock group(sync_mu_);
  done_.wait(group, [&] { return synced_ >= seq || failed_through_ >= seq; });
  // synced_ is tested first, so a later successful sync that covers seq outranks an earlier
  // failure.
  return synced_ >= seq ? Status::OK() : failure_;
}

void SharedStorage::sync_loop() {
  std::unique_lock group(sync_mu_);
  for (;;) {
    work_.wait(group, [&] { return stop_ || requested_ > std::max(synced_, failed_through_); });
    if (stop_) return;
    group.unlock();
    uint64_t target = 0;
    Status st;
    {
      // Appends wait during the sync; the next sync takes everything they add meanwhile.
      std::unique_lock lock(mu);
      // Read under the same lock as the sync, so target matches what was appended before it: a
      // request for 5 with 9 appended sets synced_ to 9 and releases every waiter up to 9.
      target = appended;
      st = backend->sync();
    }
    group.lock();
    if (st.ok()) {
      synced_ = std::max(synced_, target);
    } else {
      failed_through_ = std::max(failed_through_, target);
      failure_ = st;
    }
    done_.notify_all();
  }
}

}  // namespace tarndb
