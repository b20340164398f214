#pragma once
// Results of a parallel walk travel back to the one thread that batches and emits them.
#include <functional>
#include <string>
#include <thread>

#include "core/closable_queue.hpp"
#include "scan/walker.hpp"

namespace qv::scan {

// Multi-producer, single-consumer, unbounded: senders never wait for the collector. A send
// after the collector has given up is refused.
template <class T>
using Channel = core::ClosableQueue<T>;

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
    channel.close();
  });
  struct Joiner {
    std::thread& thread;
    Channel<T>& channel;
    ~Joiner() {
      channel.close_and_drop();
      if (thread.joinable()) thread.join();
    }
  } joiner{worker, channel};
  while (auto item = channel.pop())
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
