// RwLock: a reader-writer lock that prefers writers.
//
// glibc's default reader-writer lock (and so std::shared_mutex) lets new readers in while a
// writer waits, so a steady stream of searches can starve an insert indefinitely. This lock
// makes new readers wait behind a waiting writer. It meets the SharedMutex requirements, so
// std::shared_lock / std::unique_lock work with it.
//
// Thread safety: any thread may lock and unlock; the usual rules apply (a thread never takes
// it twice, and unlocks only what it holds).
#pragma once

#include <pthread.h>

#include "common/check.h"

namespace tarndb {

class RwLock {
 public:
  RwLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    const int rc = pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
    TARN_CHECK(rc == 0, "pthread_rwlock_init failed");
  }
  ~RwLock() { pthread_rwlock_destroy(&lock_); }
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() { TARN_CHECK(pthread_rwlock_wrlock(&lock_) == 0, "rwlock wrlock failed"); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { TARN_CHECK(pthread_rwlock_rdlock(&lock_) == 0, "rwlock rdlock failed"); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace tarndb
