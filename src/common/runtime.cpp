#include "common/runtime.h"

#include <boost/asio/post.hpp>

namespace zentho {

TaskRuntime::TaskRuntime(unsigned workers, unsigned blocking)
    : blocking_(blocking ? blocking : 64) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  guard_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      io_.get_executor());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }

void TaskRuntime::spawn_blocking(std::function<void()> fn) {
  boost::asio::post(blocking_, std::move(fn));
}

void TaskRuntime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.join();
}

}  // namespace zentho
