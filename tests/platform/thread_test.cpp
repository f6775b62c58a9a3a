#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/queue.h"
#include "platform/time.h"

namespace treacle {
namespace {

TEST(StartThread, RunsDetachedWithModestStack) {
  EXPECT_LT(ThreadStackSize(), 8u * 1024 * 1024);
  BoundedQueue<int> done(64);
  for (int i = 0; i < 64; ++i) {
    Error err = StartThread([&done, i] {
      // Use a fair piece of the stack, as a connection thread may.
      volatile char scratch[64 * 1024];
      scratch[0] = static_cast<char>(i);
      scratch[sizeof scratch - 1] = scratch[0];
      done.Post(i);
    });
    ASSERT_FALSE(err) << err.message();
  }
  int sum = 0;
  for (int i = 0; i < 64; ++i) sum += done.Take();
  EXPECT_EQ(sum, 63 * 64 / 2);
}

// pthread_exit ends a thread by unwinding it: the thread's own destructors
// run, and the unwind must not be caught, which would abort the process.
TEST(StartThread, PthreadExitEndsOnlyThatThread) {
  BoundedQueue<pid_t> unwound(1);
  struct PostOnUnwind {
    BoundedQueue<pid_t>& q;
    ~PostOnUnwind() { q.Post(gettid()); }
  };
  ASSERT_FALSE(StartThread([&unwound] {
    PostOnUnwind guard{unwound};
    pthread_exit(nullptr);
  }));
  // Once the thread is gone, its unwind is over, and any abort on the way has
  // come; the process goes on, and so does starting threads.
  const std::string task = "/proc/self/task/" + std::to_string(unwound.Take());
  const Time deadline = Now().Add(10 * Second);
  while (std::filesystem::exists(task) && !Now().After(deadline)) Sleep(Millisecond);
  EXPECT_FALSE(std::filesystem::exists(task)) << "the thread never ended";
  BoundedQueue<int> ran(1);
  ASSERT_FALSE(StartThread([&ran] { ran.Post(2); }));
  EXPECT_EQ(ran.Take(), 2);
}

TEST(BoundedQueue, PostWaitsForRoomAndTryPostDrops) {
  BoundedQueue<int> q(1);
  EXPECT_TRUE(q.TryPost(1));
  EXPECT_FALSE(q.TryPost(2)) << "a full queue drops the value";
  std::atomic<bool> posted{false};
  ASSERT_FALSE(StartThread([&] {
    q.Post(3);  // waits until the 1 is taken
    posted = true;
  }));
  Sleep(20 * Millisecond);
  EXPECT_FALSE(posted.load());
  EXPECT_EQ(q.Take(), 1);
  EXPECT_EQ(q.Take(), 3);
  while (!posted.load()) Sleep(Millisecond);
  int out = 0;
  EXPECT_FALSE(q.TryTake(out));
}

TEST(BoundedQueue, TwoResultsNeverBlockThePosters) {
  BoundedQueue<Error> results(2);
  results.Post(Error());
  results.Post(Error::New("second"));
  EXPECT_EQ(results.Size(), 2u);
  EXPECT_FALSE(results.Take());
  EXPECT_EQ(results.Take().message(), "second");
}

}  // namespace
}  // namespace treacle
