#include "core/executors.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace qv::core {

std::string JobFailure::text() const { return "Task execution failed: " + detail; }

ThreadPool::ThreadPool(std::size_t min_threads, std::size_t max_threads, std::string name)
    : max_(std::max(min_threads, max_threads)), name_(std::move(name)) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < min_threads; ++i) {
    ++live_;
    std::thread([this] { run(true); }).detach();
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  std::unique_lock lock(mu_);
  done_cv_.wait(lock, [&] { return live_ == 0; });
}

void ThreadPool::post(std::function<void()> job) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(job));
  if (idle_ < queue_.size() && live_ < max_) {
    ++live_;
    std::thread([this] { run(false); }).detach();
  }
  lock.unlock();
  cv_.notify_one();
}

void ThreadPool::run(bool permanent) {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool got = true;
    if (permanent) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    } else {
      got = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return stopping_ || !queue_.empty(); });
    }
    --idle_;
    if (queue_.empty()) {
      if (stopping_ || !got) {
        --live_;
        if (live_ == 0) done_cv_.notify_all();
        return;
      }
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job reports its own failures; nothing may end the pool thread.
    }
    lock.lock();
  }
}

// The process-wide pools live until the process ends: waiting for running command bodies at
// exit would hold the program open.
// Command bodies that scan, download, copy a large folder or classify hold their worker for
// minutes, most of it waiting; a fixed pool would let as many of them make every folder
// listing wait. So the pool keeps max(4, cores) threads and starts another whenever a body
// is queued while all are busy; the extra threads leave once idle.
ThreadPool& worker_pool() {
  static auto* pool = new ThreadPool(std::max<std::size_t>(4, std::thread::hardware_concurrency()), kMaxWorkers,
                                     "qv-worker");
  return *pool;
}

ThreadPool& blocking_pool() {
  static auto* pool = new ThreadPool(0, 64, "qv-blocking");
  return *pool;
}

}  // namespace qv::core
