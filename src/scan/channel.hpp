#pragma once
// Results of a parallel walk travel back to the one thread that batches and emits them.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "scan/walker.hpp"

namespace qv::scan {

// Multi-producer, single-consumer, unbounded: senders never wait for the collector.
template <class T>
class Channel {
 public:
  bool send(T value) {
    std::lock_guard lock(mu_);
    if (receiver_closed_) return false;
    queue_.push_back(std::move(value));
    cv_.notify_one();
    return true;
  }
  std::optional<T> recv() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || senders_done_; });
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    return v;
  }
  void close_senders() {
    std::lock_guard lock(mu_);
    senders_done_ = true;
    cv_.notify_all();
  }
  void close_receiver() {
    std::lock_guard lock(mu_);
    receiver_closed_ = true;
    queue_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool senders_done_ = false;
  bool receiver_closed_ = false;
};

// Runs `work` on a thread of its own, which may send into the channel, and hands what arrives
// to `receive` on the calling thread until the work is done or `receive` answers false. The
// thread is joined before this returns, whatever happens.
template <class T, class Work, class Receive>
void run_with_channel(Work&& work, Receive&& receive) {
  Channel<T> channel;
  std::thread worker([&] {
    try {
      work(channel);
    } catch (...) {
      // The work ends early; what it sent stands.
    }
    channel.close_senders();
  });
  struct Joiner {
    std::thread& thread;
    Channel<T>& channel;
    ~Joiner() {
      channel.close_receiver();
      if (thread.joinable()) thread.join();
    }
  } joiner{worker, channel};
  while (auto item = channel.recv())
    if (!receive(std::move(*item))) break;
}

// One root's files visited on the data-parallel pool from a walking thread of their own; the
// visits send their results to `receive` on the calling thread.
template <class T, class Visit, class Receive>
void collect_file_walk(const std::string& root, WalkOptions options, const std::function<bool()>& stop,
                       Visit&& visit, Receive&& receive) {
  run_with_channel<T>(
      [&](Channel<T>& channel) {
        parallel_file_walk(root, std::move(options), stop, [&](const std::string& path) { visit(path, channel); });
      },
      std::forward<Receive>(receive));
}

}  // namespace qv::scan
