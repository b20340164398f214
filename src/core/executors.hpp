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
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <thread>
#include <vector>

#include "core/error.hpp"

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

// A job that ended by an exception, with the run time's description of it.
struct JobFailure {
  std::string detail;  // what the exception says; "unknown error" when it is no std::exception
  // The reply a command gives for it: "Task execution failed: " and the description.
  std::string text() const;
  AppErrorKind error() const { return AppErrorKind::other(text()); }
};

// Calls `fn`; an exception it throws comes back as a JobFailure instead of unwinding further.
template <class F>
auto catch_job_failure(F&& fn) -> std::expected<decltype(fn()), JobFailure> {
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const std::exception& e) {
    return std::unexpected(JobFailure{e.what()});
  } catch (...) {
    return std::unexpected(JobFailure{"unknown error"});
  }
}

// Runs `fn` on the blocking pool and waits for it.
template <class F>
auto run_blocking(F&& fn) -> std::expected<decltype(fn()), JobFailure> {
  using R = decltype(fn());
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto fut = task->get_future();
  blocking_pool().post([task] { (*task)(); });
  return catch_job_failure([&fut]() -> R { return fut.get(); });
}

// A finished job as one Result: its own outcome, or its failure as the reply text.
template <class T>
Result<T> job_result(std::expected<Result<T>, JobFailure> job) {
  if (!job) return std::unexpected(job.error().error());
  return std::move(*job);
}
template <class T>
Result<T> job_result(std::expected<T, JobFailure> job) {
  if (!job) return std::unexpected(job.error().error());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*job);
}

}  // namespace qv::core
