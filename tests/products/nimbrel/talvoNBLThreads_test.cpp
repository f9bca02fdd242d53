// The core's threads: messages carried out on the main thread in order, type 0 ending the
// thread, the scan's begin and end around its tasks, and owners that end a thread caught in a
// synchronized call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/main_loop.h"
#include "products/nimbrel/talvoGenericBlockingQueue.h"
#include "products/nimbrel/talvoNBLCommQueueThread.h"
#include "products/nimbrel/talvoNBLPublishThread.h"
#include "products/nimbrel/talvoNBLServerCommThread.h"
#include "products/nimbrel/talvoNBLWorkThread.h"

namespace nimbrel {
namespace {

using Queue = TtalvoGenericBlockingQueue<TNBLMessage>;

// A message without a tag gets 0. The end messages use this, as they should never reach a handler
// that would record them.
TNBLMessage Msg(int type, int tag = 0) { return {{"type", type}, {"tag", tag}}; }

// Records every call with the thread it ran on.
struct Recorder {
  // Calls may come from more than one thread if synchronizing fails, so the list is guarded even
  // though the tests expect the main thread only.
  std::mutex mutex;
  std::vector<std::string> calls;
  bool allOnMainThread = true;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    // The flag only ever changes to false, so a single call on another thread is remembered until
    // the test looks.
    if (!platform::mainLoop().isMainThread()) allOnMainThread = false;
    calls.push_back(std::move(call));
  }
};

class FakeComm : public INBLCommQueueIntf {
 public:
  std::optional<TNBLMessage> TakeMessage() override { return queue.Take(true, true); }
  void PutMessage(const TNBLMessage& msg) override { queue.Put(msg); }
  void ProcessMessage(const TNBLMessage& msg) override {
    rec.add("process " + std::to_string(msg.value("tag", -1)));
    // The call is recorded before the exception, which is why a failing message still appears in
    // the list.
    if (msg.value("tag", 0) == 99) throw std::runtime_error("handler failed");
  }
  Queue queue;
  Recorder rec;
};

class FakeTasks : public INBLTaskQueueIntf {
 public:
  std::optional<TNBLMessage> TakeTask() override { return queue.Take(true, true); }
  void PutTask(const TNBLMessage& task) override { queue.Put(task); }
  void RunTask(const TNBLMessage& task) override {
    // Records the type where the other fakes record a tag, because the work thread tests tell
    // their tasks apart by type.
    rec.add("run " + std::to_string(task.value("type", -1)));
  }
  void ScanBegin() override { rec.add("begin"); }
  void ScanEnd() override { rec.add("end"); }
  void SetCancelled() override {}
  void StartWorkThread(TtalvoNBLCommType, int) override {}
  void QueueToolTasks() override {}
  Queue queue;
  Recorder rec;
};

class FakePub : public INBLPubQueueIntf {
 public:
  std::optional<TNBLMessage> TakeEvent() override { return queue.Take(true, true); }
  void PutEvent(const TNBLMessage& event) override { queue.Put(event); }
  void DeliverEvent(const TNBLMessage& event) override {
    rec.add("deliver " + std::to_string(event.value("tag", -1)));
  }
  int GetViewCount() override { return 0; }
  TtalvoNBLLaunchType GetLaunchType() override { return TtalvoNBLLaunchType::nblltWeb; }
  Queue queue;
  Recorder rec;
};

class FakeServerComm : public INBLServerCommQueueIntf {
 public:
  std::optional<TNBLMessage> TakeRequest() override { return queue.Take(true, true); }
  void PutRequest(const TNBLMessage& msg) override { queue.Put(msg); }
  void ProcessAnswer(const TNBLMessage& answer) override {
    rec.add("answer " + std::to_string(answer.value("tag", -1)));
  }
  // Puts the error text behind "done ", so one comparison checks both the call and its message.
  void ServerCommDone(const std::string& errorText) override { rec.add("done " + errorText); }
  Queue queue;
  Recorder rec;
};

class CoreThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both pauses are static and shared by all threads of their class, so they must be set before
    // a test constructs a thread.
    TNBLCommQueueThread::SetStartDelay(std::chrono::milliseconds(0));
    TNBLWorkThread::SetTaskPause(std::chrono::milliseconds(0));
  }
  void TearDown() override {
    // Puts back 500 ms and 100 ms, whatever a test has set, since static values outlast the
    // fixture.
    TNBLCommQueueThread::SetStartDelay(std::chrono::milliseconds(500));
    TNBLWorkThread::SetTaskPause(std::chrono::milliseconds(100));
  }
};

TEST_F(CoreThreads, QueueThreadCarriesMessagesOutInOrderAndStopsAtTypeZero) {
  FakeComm comm;
  // Everything is queued before the thread exists, so the expected order does not depend on
  // timing.
  comm.PutMessage(Msg(7, 1));
  comm.PutMessage(Msg(2, 2));
  comm.PutMessage(Msg(0));
  comm.PutMessage(Msg(9, 3));  // behind the end: stays queued
  TNBLCommQueueThread thread(&comm, false);
  thread.WaitFor();  // the main thread keeps carrying out the synchronized calls
  EXPECT_EQ(comm.rec.calls, (std::vector<std::string>{"process 1", "process 2"}));
  EXPECT_TRUE(comm.rec.allOnMainThread);
  // Four messages went in and three were taken, the type 0 among them. The one behind it must not
  // be lost.
  EXPECT_EQ(comm.queue.Count(), 1);
  EXPECT_TRUE(thread.FatalException().empty());
}

TEST_F(CoreThreads, QueueThreadWaitsForItsFirstMessageAfterTheStartDelay) {
  TNBLCommQueueThread::SetStartDelay(std::chrono::milliseconds(150));
  FakeComm comm;
  // Taken before the constructor, because the thread starts there and its delay begins to run.
  auto start = std::chrono::steady_clock::now();
  TNBLCommQueueThread thread(&comm, false);
  comm.PutMessage(Msg(7, 1));
  comm.PutMessage(Msg(0));
  thread.WaitFor();
  // Both messages were ready at once, so the start delay alone accounts for the 150 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(comm.rec.calls, (std::vector<std::string>{"process 1"}));
}

TEST_F(CoreThreads, WorkThreadWhoseFirstTaskEndsStillBeginsAndEndsTheScan) {
  FakeTasks tasks;
  // The end comes first, so no task may run, yet begin and end must still form a pair. The type 5
  // task remains as the one left in the queue.
  tasks.PutTask(Msg(0));
  tasks.PutTask(Msg(5));
  TNBLWorkThread thread(&tasks, false);
  thread.WaitFor();
  EXPECT_EQ(tasks.rec.calls, (std::vector<std::string>{"begin", "end"}));
  EXPECT_EQ(tasks.queue.Count(), 1);
}

TEST_F(CoreThreads, WorkThreadRunsEachTaskBetweenBeginAndEnd) {
  FakeTasks tasks;
  for (int type : {1, 3, 4, 0}) tasks.PutTask(Msg(type));
  TNBLWorkThread thread(&tasks, false);
  thread.WaitFor();
  // The type 0 task closes the scan and is not run itself, so there is no "run 0".
  EXPECT_EQ(tasks.rec.calls, (std::vector<std::string>{"begin", "run 1", "run 3", "run 4", "end"}));
  EXPECT_TRUE(tasks.rec.allOnMainThread);
}

TEST_F(CoreThreads, PublishThreadDeliversUntilTypeZero) {
  FakePub pub;
  pub.PutEvent(Msg(8, 1));
  pub.PutEvent(Msg(10, 2));
  pub.PutEvent(Msg(0));
  TNBLPublishThread thread(&pub, false);
  thread.WaitFor();
  EXPECT_EQ(pub.rec.calls, (std::vector<std::string>{"deliver 1", "deliver 2"}));
}

TEST_F(CoreThreads, ResultPostingHandsBackAnswersAndFailures) {
  FakeServerComm comm;
  comm.PutRequest(Msg(2, 1));
  comm.PutRequest(Msg(2, 2));
  comm.PutRequest(Msg(0));
  std::atomic<int> posts{0};
  // The function passed in replaces the real post, so no connection is made to the given URL.
  TNBLServerCommThread thread(
      &comm, false, "https://svc.invalid/post",
      [&](const TNBLMessage& request, const std::string& url, const TNBLCancelCheck&) {
        ++posts;
        EXPECT_EQ(url, "https://svc.invalid/post");
        // The post must stay off the main thread, while its answers are handed over afterwards by
        // the thread.
        EXPECT_FALSE(platform::mainLoop().isMainThread());
        // The second post fails. Its exception must become an error text for the owner and not end
        // the thread's work unreported.
        if (request.value("tag", 0) == 2) throw std::runtime_error("no connection");
        return TNBLMessage{{"type", 2}, {"tag", 7}};
      });
  thread.WaitFor();
  EXPECT_EQ(posts.load(), 2);
  // The 7 comes from the returned answer and not from the request's tag 1, and the success is not
  // followed by a "done" call.
  EXPECT_EQ(comm.rec.calls, (std::vector<std::string>{"answer 7", "done no connection"}));
}

TEST_F(CoreThreads, ThreadWithoutItsInterfaceEndsAtOnce) {
  TNBLCommQueueThread comm(nullptr, false);
  TNBLWorkThread work(nullptr, false);
  TNBLPublishThread pub(nullptr, false);
  // With no interface there is nothing to take requests from, so the empty URL and the null post
  // function are never used.
  TNBLServerCommThread post(nullptr, false, "", nullptr);
  comm.WaitFor();
  work.WaitFor();
  pub.WaitFor();
  post.WaitFor();
  EXPECT_TRUE(comm.Finished() && work.Finished() && pub.Finished() && post.Finished());
}

TEST_F(CoreThreads, ExceptionInASynchronizedCallEndsTheThread) {
  FakeComm comm;
  comm.PutMessage(Msg(7, 99));
  // Must stay unprocessed, because the exception from the message before it ends the thread.
  comm.PutMessage(Msg(7, 2));
  TNBLCommQueueThread thread(&comm, false);
  thread.WaitFor();
  // The handler raises on the main thread, and the exception is carried back to the waiting
  // thread, which keeps its text.
  EXPECT_EQ(thread.FatalException(), "handler failed");
  EXPECT_EQ(comm.rec.calls, (std::vector<std::string>{"process 99"}));
}

TEST_F(CoreThreads, OwnerEndingAThreadCaughtInASynchronizedCallIsNotCalledBack) {
  // The work thread asks for ScanBegin while the main thread is busy; the owner then ends it.
  FakeTasks tasks;
  TNBLWorkThread thread(&tasks, false);
  // The main thread sleeps and does not pump, so the requested ScanBegin cannot run during this
  // time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the send is queued by now
  // Must come before WaitFor, which carries out synchronized calls while it waits; in the other
  // order "begin" would be recorded.
  thread.Terminate();
  // Gives the thread an end message in case it gets as far as waiting for a task.
  tasks.PutTask(Msg(0));
  thread.WaitFor();
  EXPECT_TRUE(tasks.rec.calls.empty());
  EXPECT_TRUE(thread.Finished());
}

TEST_F(CoreThreads, TerminateWakesAPause) {
  // An hour cannot pass within the test, so ending in under five seconds shows that the pause was
  // woken.
  TNBLCommQueueThread::SetStartDelay(std::chrono::hours(1));
  FakeComm comm;
  auto start = std::chrono::steady_clock::now();
  {
    // The inner scope makes the destructor run before the time is checked.
    TNBLCommQueueThread thread(&comm, false);
    comm.PutMessage(Msg(0));
  }  // the destructor terminates and waits
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace nimbrel
