// A read-write lock that coroutines wait on without blocking their thread.
//
// Any number of shared holders or one exclusive holder at a time. Requests
// are served in arrival order: a shared request that arrives while an
// exclusive one waits queues behind it, so a stream of readers cannot starve
// a writer. A waiting coroutine is suspended; when the lock is handed to it,
// it is resumed through its own executor, never inside the unlock call of the
// coroutine that released the lock. While a coroutine waits, its executor
// counts outstanding work, so the io_context does not run out under it.
//
// A lock must outlive every coroutine holding or waiting for it, and those
// coroutines must not be abandoned while they wait.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace qorva::core {

class AsyncRwLock {
 public:
  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Completes once the caller holds the lock; without suspending when it is
  // free and nobody waits.
  asio::awaitable<void> lock_shared();
  asio::awaitable<void> lock();

  // Each releases one hold taken by the matching call above.
  void unlock_shared();
  void unlock();

 private:
  using Resume = std::move_only_function<void()>;
  struct Waiter {
    bool exclusive;
    Resume resume;
  };

  bool try_acquire(bool exclusive);
  void enqueue(bool exclusive, Resume resume);
  // Hands the lock to the waiters at the front that can hold it now and gives
  // back their resumptions, to be run once mutex_ is released.
  std::vector<Resume> grant_waiting();

  std::mutex mutex_;  // guards everything below
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

// A value guarded by an AsyncRwLock. The value is reached only through a
// guard, which holds the lock until it is destroyed.
template <typename T>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (owner_ != nullptr)
        owner_->lock_.unlock_shared();
    }
    const T& operator*() const { return owner_->value_; }
    const T* operator->() const { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit ReadGuard(RwLock* owner) : owner_(owner) {}
    RwLock* owner_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (owner_ != nullptr)
        owner_->lock_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class RwLock;
    explicit WriteGuard(RwLock* owner) : owner_(owner) {}
    RwLock* owner_;
  };

  explicit RwLock(T value) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Shared access, for reading.
  asio::awaitable<ReadGuard> read() {
    co_await lock_.lock_shared();
    co_return ReadGuard(this);
  }

  // Exclusive access.
  asio::awaitable<WriteGuard> write() {
    co_await lock_.lock();
    co_return WriteGuard(this);
  }

 private:
  AsyncRwLock lock_;
  T value_;
};

}  // namespace qorva::core
