// Scope guards: what a scope takes is given back on every way out of it.
//
//   QV_TRACE_SCOPE(l);            // "enter" now, "exit" at the end of the scope; errno kept
//                                 // (core/qv_log.h)
//   qv_mutex_guard g(&w->lock);   // a pthread mutex, held to the end of the scope
//   qv_mutex_guard g(&m, need);   // ... taken only when need is true
//   qv_shm_guard g;               // the shared-memory lock (shm/qv_shm.h), same forms
//   g.release();                  // give the lock back early; the end of scope then does nothing
//
// std::mutex members keep std::lock_guard / std::unique_lock.
#pragma once

#include <pthread.h>

// Holds a process-wide lock taken by Lock() and given back by Unlock().
template <int (*Lock)(), int (*Unlock)()>
class qv_scoped_lock {
  public:
    explicit qv_scoped_lock(bool take = true) : held_(take) {
        if (held_) {
            Lock();
        }
    }
    ~qv_scoped_lock() { release(); }
    void release() {
        if (held_) {
            Unlock();
            held_ = false;
        }
    }
    bool held() const { return held_; }
    qv_scoped_lock(const qv_scoped_lock &) = delete;
    qv_scoped_lock &operator=(const qv_scoped_lock &) = delete;

  private:
    bool held_;
};

class qv_mutex_guard {
  public:
    explicit qv_mutex_guard(pthread_mutex_t *m, bool take = true) : m_(take ? m : nullptr) {
        if (m_) {
            pthread_mutex_lock(m_);
        }
    }
    ~qv_mutex_guard() { release(); }
    void release() {
        if (m_) {
            pthread_mutex_unlock(m_);
            m_ = nullptr;
        }
    }
    bool held() const { return m_ != nullptr; }
    qv_mutex_guard(const qv_mutex_guard &) = delete;
    qv_mutex_guard &operator=(const qv_mutex_guard &) = delete;

  private:
    pthread_mutex_t *m_;
};
