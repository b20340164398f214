// The event loop never waits on a path: a file system that never answers holds up only the
// commands that ask it, never the commands behind them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/silent_file_system.hpp"
#include "support/test_support.hpp"

namespace {

using qv::core::json;
using namespace std::chrono_literals;

using qv::test::SilentFileSystem;

struct Answer {
  std::promise<qv::ipc::Dispatcher::Outcome> promise;
  std::future<qv::ipc::Dispatcher::Outcome> future = promise.get_future();
};

TEST(EventLoop, APathThatNeverAnswersHoldsUpNoOtherCommand) {
  qv::test::TempDir dir;
  std::filesystem::create_directories(dir / "share");
  qv::test::write_file(dir / "other/notes.txt", "kept");
  qv::test::CommandHarness h;
  SilentFileSystem share(dir / "share");
  if (!share.mounted()) GTEST_SKIP() << "no FUSE mount here (" << share.why() << ")";
  const std::string stuck = (dir / "share/photo.png").string();
  ASSERT_TRUE(h.call("clipboard_write_files", {{"paths", json::array({stuck})}}).ok);

  // Sent one after the other from one thread, as the host's loop does.
  auto icon = std::make_shared<Answer>();
  auto clipboard = std::make_shared<Answer>();
  auto listing = std::make_shared<Answer>();
  auto to = [](std::shared_ptr<Answer> a) {
    return [a](bool ok, std::string text) { a->promise.set_value({ok, std::move(text)}); };
  };
  std::promise<void> sent;
  std::thread loop([&] {
    h.dispatcher.dispatch_or_reject("get_file_icon", json{{"path", stuck}, {"size", 48}}.dump(), to(icon));
    h.dispatcher.dispatch_or_reject("clipboard_read_files", "{}", to(clipboard));
    h.dispatcher.dispatch_or_reject("list_directory", json{{"path", (dir / "other").string()}}.dump(), to(listing));
    sent.set_value();
  });

  const bool loop_free = sent.get_future().wait_for(10s) == std::future_status::ready;
  const bool listed = listing->future.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(loop_free) << "the loop waits on the silent file system";
  EXPECT_TRUE(listed) << "list_directory waits behind the silent file system";
  if (listed) {
    auto outcome = listing->future.get();
    ASSERT_TRUE(outcome.ok) << outcome.text;
    EXPECT_NE(outcome.text.find("notes.txt"), std::string::npos) << outcome.text;
  }
  // Still waiting on the share, then answered once it is gone: the icon of a path that cannot
  // be read, and a clipboard whose only file no longer exists.
  EXPECT_NE(icon->future.wait_for(0s), std::future_status::ready);
  EXPECT_NE(clipboard->future.wait_for(0s), std::future_status::ready);
  share.end();
  loop.join();
  auto icon_outcome = icon->future.get();
  EXPECT_TRUE(icon_outcome.ok) << icon_outcome.text;
  EXPECT_TRUE(icon_outcome.text.starts_with("\"data:image/png;base64,")) << icon_outcome.text;
  auto clipboard_outcome = clipboard->future.get();
  EXPECT_TRUE(clipboard_outcome.ok) << clipboard_outcome.text;
  EXPECT_EQ(clipboard_outcome.text, "null");
}

}  // namespace
