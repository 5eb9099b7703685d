// A reader-writer lock in which a waiting writer holds back new readers.
//
// The engine keeps shared locks across blocking system calls (a receive task sits in recvmsg
// while holding its bind's lock shared). A closer wakes those readers and then asks for the
// lock exclusively; with a lock that prefers readers, as the C++ library's does here, the woken
// readers would take it again at once and the closer would wait for ever. A reader must not
// take the lock a second time while it already holds it shared.
#pragma once

#include <pthread.h>

namespace engine::conn {

class RWMutex {
 public:
  RWMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~RWMutex() { pthread_rwlock_destroy(&lock_); }
  RWMutex(const RWMutex&) = delete;
  RWMutex& operator=(const RWMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

}  // namespace engine::conn
