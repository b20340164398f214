#pragma once
// The thread pools that command bodies run on.
//  - workers: max(4, cores) threads for command bodies, growing while all are busy so that
//    long bodies never make short ones wait; extra threads leave after a while idle;
//  - blocking: file-system work, growing on demand to a cap so that two long scans never stall
//    a folder listing; idle threads leave after a while.
// Data-parallel per-file work uses oneTBB directly.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::core {

class ThreadPool {
 public:
  // `min_threads` stay for the life of the pool; more are started while every thread is busy,
  // up to `max_threads`.
  ThreadPool(std::size_t min_threads, std::size_t max_threads, std::string name);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);

 private:
  void run(bool permanent);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::condition_variable done_cv_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  std::size_t max_;
  bool stopping_ = false;
  std::string name_;
};

// More bodies than this at once only queue: far beyond what a page keeps running.
inline constexpr std::size_t kMaxWorkers = 256;
ThreadPool& worker_pool();
ThreadPool& blocking_pool();

// Runs `fn` on the blocking pool and waits for it. A failure of the job itself (an exception)
// comes back as "Task execution failed: " and its description.
template <class F>
auto run_blocking(F&& fn) -> std::expected<decltype(fn()), std::string> {
  using R = decltype(fn());
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto fut = task->get_future();
  blocking_pool().post([task] { (*task)(); });
  try {
    if constexpr (std::is_void_v<R>) {
      fut.get();
      return {};
    } else {
      return fut.get();
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Task execution failed: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("Task execution failed: unknown error"));
  }
}

// The run time's own description of a failed job: a run_blocking failure without its prefix,
// for the commands that reply that description alone.
inline std::string bare_job_failure(std::string text) {
  constexpr std::string_view prefix = "Task execution failed: ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

}  // namespace qv::core
