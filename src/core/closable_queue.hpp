#pragma once
// A queue between threads that either side can close: the steps of a build hand batches on
// through bounded ones (a slow step holds the others back), a parallel walk sends its results
// to the collecting thread through an unbounded one (senders never wait).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace qv::core {

template <class T>
class ClosableQueue {
 public:
  explicit ClosableQueue(std::size_t capacity = SIZE_MAX) : capacity_(capacity) {}

  // Waits while the queue is full. False once the queue is closed: the item is dropped.
  bool push(T v) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    return true;
  }
  // What is left is still handed out after closing; nothing once it is empty.
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }
  // No more items: waiting pushers give up, and pop ends once the rest is taken.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }
  // The receiving side gives up: closes, and throws away what is still queued.
  void close_and_drop() {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
    not_full_.notify_all();
    not_empty_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace qv::core
