#include <curl/curl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "Platform/CrashReporting/LoadedImages.hpp"
#include "Platform/CrashReporting/ThreadSampler.hpp"

namespace velloran {
namespace {

using namespace std::chrono_literals;

[[gnu::noinline]] void localFunction() {
  asm volatile("");
}

TEST(LoadedImagesTests, TheProgramComesFirstAndEachImageHoldsItsCode) {
  const auto images = loadedImages();
  ASSERT_FALSE(images.empty());
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(images[0].path, self);
  EXPECT_FALSE(images[0].buildID.empty()) << "the linker gives every program a build id";
  EXPECT_EQ(imagePathContaining(images, reinterpret_cast<std::uintptr_t>(&localFunction)), self);
  const auto curl = imagePathContaining(images, reinterpret_cast<std::uintptr_t>(&curl_version));
  ASSERT_TRUE(curl);
  EXPECT_NE(curl->find("libcurl"), std::string::npos) << *curl;
  EXPECT_FALSE(imagePathContaining(images, 0));
  for (const auto& image : images) EXPECT_EQ(image.path.front(), '/') << image.path;
}

// A thread parked in a function of this program until told to leave.
class ParkedThread {
 public:
  // A thread that blocks signals may take them when it leaves, so that what is pending arrives.
  explicit ParkedThread(bool blockSignals, bool unblockWhenLeaving = false) {
    thread_ = std::thread([this, blockSignals, unblockWhenLeaving] {
      sigset_t all;
      sigfillset(&all);
      if (blockSignals) pthread_sigmask(SIG_BLOCK, &all, nullptr);
      // ThreadSanitizer gives a thread its record of deferred signals on the thread's first
      // blocking call, without blocking signals while it does: a signal that arrives meanwhile is
      // recorded in a second record, which the first then replaces, and is never handled. One
      // sleep before anyone may signal the thread leaves no such window.
      std::this_thread::sleep_for(1us);
      id_.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      park();
      if (unblockWhenLeaving) pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    });
    tid_ = id_.get_future().get();
  }
  ~ParkedThread() {
    leave_ = true;
    thread_.join();
  }
  pid_t tid() const { return tid_; }

 private:
  [[gnu::noinline]] void park() {
    while (!leave_) std::this_thread::sleep_for(1ms);
  }

  std::atomic<bool> leave_{false};
  std::promise<pid_t> id_;
  pid_t tid_ = 0;
  std::thread thread_;
};

TEST(ThreadSamplerTests, ReadsTheStackOfAThreadThatAnswers) {
  ThreadSampler::install();
  ParkedThread parked(false);
  const auto frames = ThreadSampler::sample(parked.tid(), 5s);
  ASSERT_TRUE(frames);
  ASSERT_FALSE(frames->empty());
  const auto images = loadedImages();
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  bool inProgram = false;
  for (const auto frame : *frames) inProgram |= imagePathContaining(images, frame) == self;
  EXPECT_TRUE(inProgram) << "the parked thread runs through this program";
  ThreadSampler::uninstall();
}

TEST(ThreadSamplerTests, AThreadThatCannotAnswerGivesNoStackAndALateAnswerIsIgnored) {
  ThreadSampler::install();
  {
    ParkedThread deaf(true);
    EXPECT_FALSE(ThreadSampler::sample(deaf.tid(), 100ms));
  }
  // The blocked signal was never handled; the next sample is not confused by it.
  ParkedThread parked(false);
  const auto frames = ThreadSampler::sample(parked.tid(), 5s);
  ASSERT_TRUE(frames);
  EXPECT_FALSE(frames->empty());
  ThreadSampler::uninstall();
  EXPECT_FALSE(ThreadSampler::sample(parked.tid(), 100ms)) << "nothing to sample with";
}

TEST(ThreadSamplerTests, ARequestThatArrivesAfterUninstallDoesNotEndTheProcess) {
  ThreadSampler::install();
  {
    ParkedThread deaf(true, true);
    EXPECT_FALSE(ThreadSampler::sample(deaf.tid(), 100ms));
    ThreadSampler::uninstall();
  }
  SUCCEED() << "the late request was ignored";
}

}  // namespace
}  // namespace velloran
