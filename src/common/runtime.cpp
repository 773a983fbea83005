/*
 * Runs tasks on worker threads around one io_context, keeps blocking work on a pool that grows and
 * shrinks, and hands unused memory back to the system. In the pool, post, work and join meet under
 * mu_, and a thread that leaves puts its own handle in finished_ for another thread to join.
 * Shutdown drains the io_context first and the pool second.
 */
#include "common/runtime.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zentho {

BlockingPool::BlockingPool(unsigned limit, std::chrono::milliseconds keep_alive)
    : limit_(std::max(1u, limit)), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { join(); }

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(mu_);
  return live_.size();
}

void BlockingPool::post(std::function<void()> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lk(mu_);
    if (joined_) return;
    queue_.push_back(std::move(fn));
    // Every waiting item needs an idle thread of its own; a woken thread stays counted as
    // idle until it takes its item.
    if (queue_.size() > idle_ && live_.size() < limit_) {
      // With one idle thread and one item waiting, a second item gives 2 > 1 and starts a thread.
      // The new thread blocks on mu_ until its handle is in live_, where work() later looks it up
      // by id.
      std::thread t([this] { work(); });
      auto id = t.get_id();
      live_.emplace(id, std::move(t));
    }
    if (idle_ > 0) wake_.notify_one();
    finished.swap(finished_);
  }
  // Joined outside the lock, because a thread in finished_ may still need to release mu_ on its
  // way out.
  for (auto& t : finished) t.join();
}

void BlockingPool::work() {
  std::unique_lock lk(mu_);
  while (true) {
    if (queue_.empty()) {
      // Tested only when the queue is empty, so stopping never skips queued work.
      if (stopping_) break;
      ++idle_;
      // False only when the time ran out with nothing queued and no stop requested.
      bool woken = wake_.wait_for(lk, keep_alive_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
      continue;
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    fn();
    fn = nullptr;  // what it holds is released outside the lock
    lk.lock();
  }
  auto node = live_.extract(std::this_thread::get_id());
  finished_.push_back(std::move(node.mapped()));
  left_.notify_all();
}

void BlockingPool::join() {
  std::vector<std::thread> finished;
  {
    std::unique_lock lk(mu_);
    if (joined_) return;
    stopping_ = true;
    wake_.notify_all();
    left_.wait(lk, [this] { return live_.empty(); });
    // Set under the same lock that saw live_ empty, so no post can slip in between.
    joined_ = true;
    finished.swap(finished_);
  }
  for (auto& t : finished) t.join();
}

TaskRuntime::TaskRuntime(unsigned workers, unsigned blocking, std::chrono::milliseconds blocking_keep_alive)
    : blocking_(blocking ? blocking : 64, blocking_keep_alive) {
  // hardware_concurrency may answer 0 when unknown; the minimum of 2 covers that.
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  // Keeps run() from returning while no task is queued.
  guard_ = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      io_.get_executor());
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
}

TaskRuntime::~TaskRuntime() { shutdown(); }

void TaskRuntime::spawn(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }

void TaskRuntime::spawn_blocking(std::function<void()> fn) { blocking_.post(std::move(fn)); }

void TaskRuntime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  // Workers end before the pool closes, so blocking work that their last tasks spawn is still
  // accepted.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.join();
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

#if defined(__linux__)
namespace {

struct Span {
  std::uintptr_t begin, end;
};

// The loaded objects' segments that are mapped read-only and never written: no write flag,
// so neither relocated data nor anything the loader made read-only after writing it.
const std::vector<Span>& read_only_segments() {
  static const std::vector<Span> spans = [] {
    std::vector<Span> out;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* arg) {
          auto& v = *static_cast<std::vector<Span>*>(arg);
          for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = info->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_filesz == 0) continue;
            const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
            // Measured by p_filesz, so only bytes backed by the file count.
            v.push_back({begin, begin + ph.p_filesz});
          }
          return 0;
        },
        &out);
    return out;
  }();
  return spans;
}

}  // namespace

bool release_image_pages(const void* data, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(data);
  // The second test catches an address range that wraps around.
  if (size == 0 || from + size < from) return false;
  // Start rounds up and end rounds down, so bytes sharing a page with neighbours are kept. With
  // 4096-byte pages, 10000 bytes at 5000 give 8192 to 12288, one page.
  const std::uintptr_t begin = (from + page - 1) / page * page, end = (from + size) / page * page;
  if (begin >= end) return false;
  for (const Span& s : read_only_segments())
    if (from >= s.begin && from + size <= s.end)
      return ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) == 0;
  return false;
}
#else
bool release_image_pages(const void*, std::size_t) { return false; }
#endif

}  // namespace zentho
