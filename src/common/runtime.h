#pragma once
// The process-wide asynchronous task runtime: worker threads for tasks and a separate
// pool for blocking work (file conversions, engine requests, index synchronisation).

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace zentho {

class TaskRuntime {
 public:
  // workers = 0 takes the number of hardware threads.
  explicit TaskRuntime(unsigned workers = 0, unsigned blocking = 0);
  ~TaskRuntime();  // stops and joins every thread
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs fn as a task on a worker thread.
  void spawn(std::function<void()> fn);
  // Runs fn on the blocking pool.
  void spawn_blocking(std::function<void()> fn);

  boost::asio::io_context& io() { return io_; }

  // Waits until every queued task has finished and stops (used by tools and tests).
  void shutdown();

 private:
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  boost::asio::thread_pool blocking_;
  bool stopped_ = false;
};

}  // namespace zentho
