#include "core/rwlock.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qorva::core {
namespace {

using Lock = RwLock<int>;

// Coroutines that take the lock and park their guards here, so the test can
// release each hold when it chooses and see who got the lock, in what order.
class Holders {
 public:
  Holders(asio::io_context& io, Lock& lock) : io_(io), lock_(lock) {}

  void read(const std::string& name) {
    asio::co_spawn(
        io_,
        [this, name]() -> asio::awaitable<void> {
          reads_.emplace(name, co_await lock_.read());
          order_.push_back(name);
        },
        asio::detached);
  }

  void write(const std::string& name) {
    asio::co_spawn(
        io_,
        [this, name]() -> asio::awaitable<void> {
          writes_.emplace(name, co_await lock_.write());
          order_.push_back(name);
        },
        asio::detached);
  }

  void release(const std::string& name) {
    if (reads_.erase(name) == 0)
      writes_.erase(name);
  }

  // Names that got the lock, in order, since the last call, after running
  // what is ready on the context.
  std::vector<std::string> granted() {
    io_.restart();
    io_.poll();
    return std::exchange(order_, {});
  }

  // The same without running the context.
  const std::vector<std::string>& granted_so_far() const { return order_; }

 private:
  asio::io_context& io_;
  Lock& lock_;
  std::map<std::string, Lock::ReadGuard> reads_;
  std::map<std::string, Lock::WriteGuard> writes_;
  std::vector<std::string> order_;
};

using Names = std::vector<std::string>;

TEST(RwLockTest, SharedHoldersTogetherExclusiveAlone) {
  asio::io_context io;
  Lock lock(0);
  Holders holders(io, lock);

  holders.read("r1");
  holders.read("r2");
  holders.write("w1");
  EXPECT_EQ((Names{"r1", "r2"}), holders.granted());

  holders.release("r1");
  EXPECT_EQ(Names{}, holders.granted());
  // The last reader's release hands the lock over, but the writer resumes on
  // its executor, not inside the release.
  holders.release("r2");
  EXPECT_EQ(Names{}, holders.granted_so_far());
  EXPECT_EQ(Names{"w1"}, holders.granted());

  holders.read("r3");
  holders.write("w2");
  EXPECT_EQ(Names{}, holders.granted());
  holders.release("w1");
  EXPECT_EQ(Names{"r3"}, holders.granted());
  holders.release("r3");
  EXPECT_EQ(Names{"w2"}, holders.granted());
  holders.release("w2");
  holders.write("w3");
  EXPECT_EQ(Names{"w3"}, holders.granted());
}

TEST(RwLockTest, RequestsAreServedInArrivalOrder) {
  asio::io_context io;
  Lock lock(0);
  Holders holders(io, lock);

  holders.read("r1");
  EXPECT_EQ(Names{"r1"}, holders.granted());
  // A writer queues behind the reader, and later readers queue behind the
  // writer although the lock is only held shared.
  holders.write("w1");
  holders.read("r2");
  holders.read("r3");
  holders.write("w2");
  holders.read("r4");
  EXPECT_EQ(Names{}, holders.granted());

  holders.release("r1");
  EXPECT_EQ(Names{"w1"}, holders.granted());
  holders.release("w1");
  EXPECT_EQ((Names{"r2", "r3"}), holders.granted());
  holders.release("r2");
  holders.release("r3");
  EXPECT_EQ(Names{"w2"}, holders.granted());
  holders.release("w2");
  EXPECT_EQ(Names{"r4"}, holders.granted());
}

TEST(RwLockTest, GuardsGiveTheValue) {
  asio::io_context io;
  Lock lock(1);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        {
          auto writer = co_await lock.write();
          *writer = 41;
          ++*writer;
        }
        auto reader = co_await lock.read();
        EXPECT_EQ(42, *reader);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(0u, io.run());  // everything finished, nothing left waiting
}

// Writers update two halves of a pair with a suspension between them, on a
// context with several threads; readers must never see the halves differ and
// no one may hold the lock beside a writer.
TEST(RwLockTest, ContendedOnSeveralThreads) {
  struct Pair {
    long first = 0;
    long second = 0;
  };
  constexpr int kWriters = 8;
  constexpr int kReaders = 8;
  constexpr int kRounds = 200;

  asio::io_context io;
  RwLock<Pair> lock(Pair{});
  std::atomic<int> readers_inside = 0;
  std::atomic<int> writers_inside = 0;
  std::atomic<int> max_readers_inside = 0;
  std::atomic<int> violations = 0;

  for (int w = 0; w < kWriters; ++w) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int round = 0; round < kRounds; ++round) {
            auto pair = co_await lock.write();
            if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0)
              ++violations;
            ++pair->first;
            co_await asio::post(asio::use_awaitable);  // may continue on another thread
            ++pair->second;
            writers_inside.fetch_sub(1);
          }
        },
        asio::detached);
  }
  for (int r = 0; r < kReaders; ++r) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int round = 0; round < kRounds; ++round) {
            auto pair = co_await lock.read();
            const int inside = readers_inside.fetch_add(1) + 1;
            int seen = max_readers_inside.load();
            while (inside > seen && !max_readers_inside.compare_exchange_weak(seen, inside)) {
            }
            if (writers_inside.load() != 0 || pair->first != pair->second)
              ++violations;
            co_await asio::post(asio::use_awaitable);
            if (writers_inside.load() != 0 || pair->first != pair->second)
              ++violations;
            readers_inside.fetch_sub(1);
          }
        },
        asio::detached);
  }

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads)
    thread.join();

  EXPECT_EQ(0, violations.load());
  asio::io_context check;
  asio::co_spawn(
      check,
      [&]() -> asio::awaitable<void> {
        auto pair = co_await lock.read();
        EXPECT_EQ(kWriters * kRounds, pair->first);
        EXPECT_EQ(kWriters * kRounds, pair->second);
      },
      asio::detached);
  check.run();
  // Readers did share the lock at times; otherwise this test would not have
  // exercised shared holds beside each other.
  EXPECT_GT(max_readers_inside.load(), 1);
}

}  // namespace
}  // namespace qorva::core
