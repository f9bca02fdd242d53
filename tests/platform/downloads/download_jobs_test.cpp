/*
 * Runs download jobs against a fake HTTP service and checks the states they pass through. A job is
 * created by the manager, given its files and started with resume(); after that it ends in
 * Transferred or Error, or is cancelled. Only complete() puts the finished files under their
 * names. The manager is one object for the whole process and keeps its job records in the current
 * machine's folder, so each test starts with a fresh machine and a reset manager.
 */
#include "platform/downloads/download_jobs.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/current_machine.h"
#include "platform/winpath.h"
#include "support/fake_service.h"

namespace nimbrel::platform::downloads {
namespace {

using namespace std::chrono_literals;

class DownloadJobs : public ::testing::Test {
 protected:
  // The manager outlives each fixture, so jobs of an earlier test would otherwise show up in
  // jobs() here.
  void SetUp() override { DownloadManager::instance().reset(); }
  // TearDown runs before the machine member is destroyed, so the jobs are let go while their
  // folder still exists.
  void TearDown() override { DownloadManager::instance().reset(); }

  // Polls every 5 ms until the job leaves the three running states. After 20 seconds it gives back
  // whatever state it saw last, so a job that hangs fails the comparison in the test instead of
  // blocking the run.
  JobState WaitWhileRunning(DownloadJob& job) {
    auto end = std::chrono::steady_clock::now() + 20s;
    JobState s = job.state();
    while ((s == JobState::Queued || s == JobState::Connecting || s == JobState::Transferring) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      s = job.state();
    }
    return s;
  }

  test::CurrentMachine machine_;
};

TEST_F(DownloadJobs, TransfersCompletesAndForgetsTheJob) {
  test::FakeService service([](const test::ServiceRequest& r) {
    return test::ServiceReply{200, "application/octet-stream", "data of " + r.target};
  });
  auto job = DownloadManager::instance().createJob("Update");
  EXPECT_EQ(job->addFile(service.url("/a.bin"), "C:\\Users\\User\\a.bin"), hresult::Ok);
  EXPECT_EQ(job->addFile(service.url("/b.bin"), "C:\\Users\\User\\b.bin"), hresult::Ok);
  EXPECT_EQ(job->resume(), hresult::Ok);
  EXPECT_EQ(WaitWhileRunning(*job), JobState::Transferred);
  // The path is looked at twice: it must be missing while the job is Transferred and hold the data
  // after complete().
  auto a = machine_.driveC() / "Users/User/a.bin";
  EXPECT_FALSE(std::filesystem::exists(a)) << "only complete() puts the files in place";
  int64_t done = 0, total = 0;
  job->progress(done, total);
  // The progress is the sum over all files. Both replies have the same length, 14 bytes, so 28 are
  // expected.
  EXPECT_EQ(done, static_cast<int64_t>(std::string("data of /a.bin").size() * 2));
  EXPECT_EQ(job->complete(), hresult::Ok);
  EXPECT_EQ(job->state(), JobState::Acknowledged);
  EXPECT_EQ(test::readFile(a), "data of /a.bin");
  EXPECT_EQ(test::readFile(machine_.driveC() / "Users/User/b.bin"), "data of /b.bin");
  // A completed job leaves the manager's list at once, although the pointer held here still
  // answers state().
  EXPECT_TRUE(DownloadManager::instance().jobs().empty());
  // Neither a job record nor any other working file may stay behind in the run folder.
  EXPECT_TRUE(std::filesystem::is_empty(machine_.root() / "run/downloads"));
}

TEST_F(DownloadJobs, HttpErrorsAndRefusedNames) {
  test::FakeService service([](const test::ServiceRequest&) {
    return test::ServiceReply{404, "text/html", "no"};
  });
  auto job = DownloadManager::instance().createJob("Update");
  // Starting a job without files is refused but does not spoil it: the same job is filled and
  // started further down.
  EXPECT_EQ(job->resume(), hresult::EmptyJob);
  // A URL of the wrong kind is an invalid argument, while a target that cannot be used, such as a
  // missing folder, is an access error.
  EXPECT_EQ(job->addFile("file:///etc/passwd", "C:\\Users\\User\\x"), hresult::InvalidArg);
  EXPECT_EQ(job->addFile(service.url("/x"), "C:\\No\\Such\\Folder\\x"), hresult::AccessDenied);
  // A folder that is a link out of the machine is refused.
  test::TempDir outside;
  // By its text the target lies inside the user's folder; only following the link shows that it
  // leaves the machine.
  std::filesystem::create_directory_symlink(outside.path(), machine_.driveC() / "Users/User/out");
  EXPECT_EQ(job->addFile(service.url("/x"), "C:\\Users\\User\\out\\x"), hresult::AccessDenied);

  ASSERT_EQ(job->addFile(service.url("/x"), "C:\\Users\\User\\x"), hresult::Ok);
  ASSERT_EQ(job->resume(), hresult::Ok);
  EXPECT_EQ(WaitWhileRunning(*job), JobState::Error);
  // The HTTP status is carried inside the error code as an offset from a base, so the message can
  // name the 404 again.
  EXPECT_EQ(job->error().code, hresult::HttpStatusBase + 404);
  EXPECT_NE(errorMessage(job->error().code).find("404"), std::string::npos);
  // A failed job cannot be completed, but it can still be cancelled, which clears it away.
  EXPECT_EQ(job->complete(), hresult::InvalidState);
  EXPECT_EQ(job->cancel(), hresult::Ok);
  EXPECT_FALSE(std::filesystem::exists(machine_.driveC() / "Users/User/x"));
  // The target folder is searched for leftover .tmp files, since the failed transfer must not
  // leave a partial file beside the target.
  auto left = std::filesystem::directory_iterator(machine_.driveC() / "Users/User");
  for (const auto& e : left) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(DownloadJobs, CancelStopsARunningTransferAndRemovesItsFiles) {
  test::FakeService service([](const test::ServiceRequest&) {
    // The reply is held back for 3000 ms, so the transfer is still waiting when cancel() comes
    // after 200 ms. As cancel() must be back within 2000 ms, it cannot simply wait for the reply
    // to arrive.
    return test::ServiceReply{200, "application/octet-stream", "slow", 3000ms};
  });
  auto job = DownloadManager::instance().createJob("Update");
  ASSERT_EQ(job->addFile(service.url("/x"), "C:\\Users\\User\\x"), hresult::Ok);
  ASSERT_EQ(job->resume(), hresult::Ok);
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(job->cancel(), hresult::Ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  EXPECT_EQ(job->state(), JobState::Cancelled);
  // Cancelled is final: the job cannot be started again.
  EXPECT_EQ(job->resume(), hresult::InvalidState);
  for (const auto& e : std::filesystem::directory_iterator(machine_.driveC() / "Users/User")) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

TEST_F(DownloadJobs, AJobOfAnEarlierRunIsFoundAgainByItsRecord) {
  auto job = DownloadManager::instance().createJob("Nimbrel Update");
  // The job is never resumed, so nothing needs to listen at this address.
  ASSERT_EQ(job->addFile("http://127.0.0.1:1/setup.exe", "C:\\Users\\User\\setup.exe"),
            hresult::Ok);
  std::string id = job->id();
  // The pointer held here goes first, then the manager's own jobs. What jobs() finds afterwards
  // can only come from the record on disk.
  job.reset();
  DownloadManager::instance().reset();  // as a new process would start
  auto jobs = DownloadManager::instance().jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]->id(), id);
  EXPECT_EQ(jobs[0]->displayName(), "Nimbrel Update");
  // A job read back from its record does not start by itself; it waits for resume().
  EXPECT_EQ(jobs[0]->state(), JobState::Suspended);
  ASSERT_EQ(jobs[0]->files().size(), 1u);
  EXPECT_EQ(jobs[0]->files()[0].localName, "C:\\Users\\User\\setup.exe");
  EXPECT_EQ(jobs[0]->cancel(), hresult::Ok);
  EXPECT_TRUE(DownloadManager::instance().jobs().empty());
}

}  // namespace
}  // namespace nimbrel::platform::downloads
