/*
 * Tests HostRelay's two parts: `executablePath`, which looks up the program a process runs, and
 * `pump`, a coroutine that copies bytes from one channel to another. `executablePath` is checked
 * against the kernel's `/proc` link for this process, for process ids that name no process, and
 * for a child whose path isn't UTF-8. The PumpTest fixture runs `pump` on the global executor
 * between two socket pairs. Its tests cover a full copy up to end of input, cancelling while a
 * read is pending, and a failing write.
 */
#include "Bridge/HostRelay.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Bridge/BridgeError.hpp"
#include "Bridge/Channel.hpp"
#include "Concurrency/Executor.hpp"
#include "Concurrency/Task.hpp"
#include "Tests/Dispatch/DescriptorFixtures.hpp"
#include "Tests/Support/TestSupport.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using dispatchtest::EndsKind;
using dispatchtest::eventually;
using dispatchtest::isOpen;
using dispatchtest::makeEnds;
using testsupport::TemporaryFolder;

TEST(HostRelayTest, AnExecutablePathIsReadOnlyForALiveProcessWithAPathThatIsText) {
  EXPECT_EQ(HostRelay::executablePath(::getpid()), fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(HostRelay::executablePath(0), std::nullopt);
  EXPECT_EQ(HostRelay::executablePath(-1), std::nullopt);

  // A program whose path isn't UTF-8.
  const TemporaryFolder folder;
  const auto program = folder.path() /
                       "sle\xff"
                       "ep";
  // A copy of `sleep` under the odd name gives a live process whose `/proc/<pid>/exe` link holds
  // that name.
  fs::copy_file("/bin/sleep", program);
  const pid_t child = testsupport::spawnProgram(program.string(), {"30"});
  ASSERT_GT(child, 0);
  // Until the child's exec has finished, its link still names the program that spawned it, so the
  // lookup must wait for the copied program to appear.
  ASSERT_TRUE(eventually([&] {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error) == program;
  }));
  EXPECT_EQ(HostRelay::executablePath(child), std::nullopt);
  ::kill(child, SIGKILL);
  // Reaps the killed child so no zombie outlives the test.
  testsupport::waitForExit(child);
}

// Runs a pump between two socket pairs: the test writes into `source`, the pump copies what it
// reads to `destination`.
class PumpTest : public ::testing::Test {
 protected:
  PumpTest()
      : source(makeEnds(EndsKind::socketPair)), destination(makeEnds(EndsKind::socketPair)) {}

  void start() {
    // Like standard input and output, neither descriptor is the pump's to close.
    pumping.emplace(
        spawn(globalExecutor(), HostRelay::pump(Channel::make(source.reader.get(), false),
                                                Channel::make(destination.writer.get(), false))));
  }
  // Polls through `eventually` rather than blocking on the task, so a pump that never ends fails
  // the test instead of hanging it.
  bool ended() const {
    return eventually([&] { return pumping->isDone(); });
  }

  dispatchtest::Ends source;
  dispatchtest::Ends destination;
  std::optional<TaskHandle<void>> pumping;
};

TEST_F(PumpTest, CopiesEveryByteUntilItsInputEnds) {
  start();
  std::string sent;
  // 50 pieces of 1000 to 1049 bytes with cycling letters make 51225 bytes, so an out-of-order copy
  // shows.
  for (int piece = 0; piece < 50; ++piece) sent += std::string(1000 + piece, 'a' + piece % 26);
  ASSERT_EQ(::write(source.writer.get(), sent.data(), sent.size()),
            static_cast<ssize_t>(sent.size()));
  // Closing the writer gives the pump end of input, which is its normal way to finish.
  source.writer.reset();
  ASSERT_TRUE(ended());
  EXPECT_NO_THROW(pumping->result());
  // Closing the destination's writer lets the read loop below see end of file once the copied
  // bytes are drained.
  destination.writer.reset();
  // One spare byte, so any extra output would show as a mismatch instead of being cut off.
  std::string received(sent.size() + 1, '\0');
  std::size_t done = 0;
  while (true) {
    const ssize_t count =
        ::read(destination.reader.get(), received.data() + done, received.size() - done);
    if (count <= 0) break;
    done += static_cast<std::size_t>(count);
  }
  received.resize(done);
  EXPECT_EQ(received, sent);
  EXPECT_TRUE(isOpen(source.reader.get())) << "the pump's input stays open";
}

TEST_F(PumpTest, CancellingAPumpThatWaitsForInputEndsItNormally) {
  start();
  // Reading the byte back proves the pump is running and is now waiting on its next read when it
  // is cancelled.
  ASSERT_EQ(::write(source.writer.get(), "x", 1), 1);
  char byte = 0;
  ASSERT_EQ(::read(destination.reader.get(), &byte, 1), 1);
  pumping->cancel();
  ASSERT_TRUE(ended());
  // The abandoned read reports ECANCELED, which is no failure.
  EXPECT_NO_THROW(pumping->result());
}

TEST_F(PumpTest, AWriteFailureEndsThePumpWithIt) {
  // With the destination's reader closed before the pump starts, its first write fails with EPIPE.
  destination.reader.reset();
  start();
  ASSERT_EQ(::write(source.writer.get(), "x", 1), 1);
  ASSERT_TRUE(ended());
  try {
    pumping->result();
    ADD_FAILURE() << "the pump ended normally";
  } catch (const BridgeError& error) {
    EXPECT_EQ(error, BridgeError::system("Writing", EPIPE));
  }
}

}  // namespace
}  // namespace velloran
