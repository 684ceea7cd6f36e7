#include "core/rwlock.h"

#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace qorva::core {
namespace {

// Wraps a coroutine's completion handler so that running the wrapper posts
// the handler to the coroutine's executor. The work guard keeps that
// executor's context running while the coroutine waits.
template <typename Handler>
std::move_only_function<void()> resumption(Handler handler) {
  auto work = asio::make_work_guard(handler);
  return [handler = std::move(handler), work = std::move(work)]() mutable {
    asio::post(std::move(handler));
    work.reset();
  };
}

}  // namespace

asio::awaitable<void> AsyncRwLock::lock_shared() {
  if (try_acquire(false))
    co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) { enqueue(false, resumption(std::move(handler))); },
      asio::use_awaitable);
}

asio::awaitable<void> AsyncRwLock::lock() {
  if (try_acquire(true))
    co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) { enqueue(true, resumption(std::move(handler))); }, asio::use_awaitable);
}

void AsyncRwLock::unlock_shared() {
  std::vector<Resume> ready;
  {
    std::lock_guard guard(mutex_);
    if (--readers_ == 0)
      ready = grant_waiting();
  }
  for (auto& resume : ready)
    resume();
}

void AsyncRwLock::unlock() {
  std::vector<Resume> ready;
  {
    std::lock_guard guard(mutex_);
    writer_ = false;
    ready = grant_waiting();
  }
  for (auto& resume : ready)
    resume();
}

bool AsyncRwLock::try_acquire(bool exclusive) {
  std::lock_guard guard(mutex_);
  // Taking a free lock past queued waiters would break the arrival order.
  if (!waiters_.empty() || writer_ || (exclusive && readers_ > 0))
    return false;
  if (exclusive)
    writer_ = true;
  else
    ++readers_;
  return true;
}

void AsyncRwLock::enqueue(bool exclusive, Resume resume) {
  std::vector<Resume> ready;
  {
    std::lock_guard guard(mutex_);
    waiters_.push_back({exclusive, std::move(resume)});
    // The lock may have come free since try_acquire looked.
    ready = grant_waiting();
  }
  for (auto& r : ready)
    r();
}

std::vector<AsyncRwLock::Resume> AsyncRwLock::grant_waiting() {
  std::vector<Resume> ready;
  while (!waiters_.empty() && !writer_) {
    Waiter& next = waiters_.front();
    if (next.exclusive) {
      if (readers_ > 0)
        break;
      writer_ = true;
    } else {
      ++readers_;
    }
    ready.push_back(std::move(next.resume));
    waiters_.pop_front();
  }
  return ready;
}

}  // namespace qorva::core
