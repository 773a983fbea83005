#pragma once
// The process-wide asynchronous task runtime: worker threads for tasks and a separate
// pool for blocking work (file conversions, engine requests, index synchronisation).

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zentho {

// Threads for blocking work, made when work waits and no thread is idle (up to `limit`);
// a thread idle for `keep_alive` leaves. Work runs in the order it was posted.
class BlockingPool {
 public:
  BlockingPool(unsigned limit, std::chrono::milliseconds keep_alive);
  ~BlockingPool();  // join()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> fn);
  // Runs everything queued (and what that work posts meanwhile), then joins every thread;
  // work posted after it returns is dropped.
  void join();
  // Threads alive now.
  std::size_t threads() const;

 private:
  void work();

  mutable std::mutex mu_;
  std::condition_variable wake_;  // work queued, or stopping
  std::condition_variable left_;  // a thread left
  std::deque<std::function<void()>> queue_;
  std::map<std::thread::id, std::thread> live_;
  std::vector<std::thread> finished_;  // threads that left, joined at the next post or join
  const unsigned limit_;
  const std::chrono::milliseconds keep_alive_;
  unsigned idle_ = 0;
  bool stopping_ = false;
  bool joined_ = false;
};

class TaskRuntime {
 public:
  // workers = 0 takes the number of hardware threads; blocking = 0 allows 64 blocking threads.
  explicit TaskRuntime(unsigned workers = 0, unsigned blocking = 0,
                       std::chrono::milliseconds blocking_keep_alive = std::chrono::seconds(10));
  ~TaskRuntime();  // stops and joins every thread
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs fn as a task on a worker thread.
  void spawn(std::function<void()> fn);
  // Runs fn on the blocking pool.
  void spawn_blocking(std::function<void()> fn);

  boost::asio::io_context& io() { return io_; }

  // Threads of the blocking pool alive now.
  std::size_t blocking_threads() const { return blocking_.threads(); }

  // Waits until every queued task has finished and stops (used by tools and tests).
  void shutdown();

 private:
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  BlockingPool blocking_;
  bool stopped_ = false;
};

// Gives the memory that the allocator holds free back to the system: called after one-off
// work that freed much (the start-up warm-ups), since glibc keeps it resident otherwise.
void release_free_memory();

// Drops this process's mapping of the whole pages inside [data, data + size) when they lie in
// a read-only segment of the program or of a library it loaded (data compiled in, read once,
// such as a compressed table already unpacked): the pages stay in the file cache and are
// mapped again from the file at the next read, with the same bytes. Anything else (heap,
// writable or relocated data) is left alone. Answers whether pages were dropped.
bool release_image_pages(const void* data, std::size_t size);

}  // namespace zentho
