#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "Bridge/BridgeError.hpp"
#include "Bridge/PeerRequirement.hpp"
#include "Bridge/Sockets.hpp"
#include "Tests/Security/SecurityTestSupport.hpp"

namespace velloran {
namespace {

using namespace securitytests;

const std::string kPeerIdentifier = "org.velloran.tests.peer";

TEST(PeerRequirementTest, TextNamesTheIdentifierAndTeamAndNothingElse) {
  EXPECT_EQ(PeerRequirement(hostSigningIdentifier, "T3AM").text(),
            "anchor apple generic and identifier \"app.corbelwick.velloran.host\" and certificate "
            "leaf[subject.OU] = \"T3AM\"");
  EXPECT_EQ(hostSigningIdentifier, "app.corbelwick.velloran.host");
}

TEST(PeerRequirementTest, NeedsATeamInThisProcessSignature) {
  // This test program is unsigned.
  EXPECT_EQ(signingTeamIdentifier(), std::nullopt);
  try {
    PeerRequirement requirement(hostSigningIdentifier);
    ADD_FAILURE() << "made " << requirement.text();
  } catch (const BridgeError& error) {
    EXPECT_EQ(error, BridgeError::unsigned_());
  }

  const SigningWorld world;
  const auto signedProbe = world.copySigned(VELLORAN_BRIDGE_SOCKET_PROBE, "signed", kPeerIdentifier,
                                            &world.teamA(), &world.certificateA());
  const auto unsignedProbe =
      world.copySigned(VELLORAN_BRIDGE_SOCKET_PROBE, "unsigned", "", nullptr, nullptr);
  EXPECT_EQ(runProgram(signedProbe, {"requirement", "app.corbelwick.velloran"}).output,
            PeerRequirement("app.corbelwick.velloran", "TEAMA").text() + "\n");
  EXPECT_EQ(runProgram(unsignedProbe, {"requirement", "app.corbelwick.velloran"}).output,
            "This process isn't signed by a team\n");
}

// The peers connect to a listening socket the way the host connects to the app.
class PeerCheckTest : public ::testing::Test {
 protected:
  PeerCheckTest() : listener(makeListeningSocket(URL::fileURL(socketPath()))) {}
  ~PeerCheckTest() override { ::close(listener); }

  std::string socketPath() const { return (world.folder() / "bridge.sock").string(); }

  // Runs `program` as a peer and checks its connection against `requirement`.
  bool admits(const fs::path& program, const PeerRequirement& requirement) {
    const pid_t peer = spawnProgram(program.string(), {"connect", socketPath()});
    pollfd entry{listener, POLLIN, 0};
    // A generous bound keeps a broken peer from hanging the run; nothing depends on the time.
    if (::poll(&entry, 1, 60'000) != 1) {
      ADD_FAILURE() << "the peer did not connect";
      waitForExit(peer);
      return false;
    }
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char ready = 0;
    EXPECT_EQ(::read(connection, &ready, 1), 1);
    const bool satisfied = requirement.isSatisfied(connection);
    ::close(connection);
    EXPECT_EQ(waitForExit(peer), 0);
    return satisfied;
  }

  SigningWorld world;
  int listener;
};

TEST_F(PeerCheckTest, AdmitsOnlyThePeerWithTheIdentifierSignedByTheTeam) {
  const PeerRequirement requirement(kPeerIdentifier, "TEAMA");
  struct Case {
    const char* name;
    std::string identifier;
    const SecretKey* key;
    const TeamCertificate* certificate;
    bool admitted;
  };
  const Case cases[] = {
      {"same-team", kPeerIdentifier, &world.teamA(), &world.certificateA(), true},
      {"other-team", kPeerIdentifier, &world.teamB(), &world.certificateB(), false},
      {"other-identifier", "org.velloran.tests.other", &world.teamA(), &world.certificateA(),
       false},
      {"unsigned", "", nullptr, nullptr, false},
      {"untrusted-anchor", kPeerIdentifier, &world.teamA(), &world.foreignCertificateA(), false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto program = world.copySigned(VELLORAN_BRIDGE_SOCKET_PROBE, test.name, test.identifier,
                                          test.key, test.certificate);
    EXPECT_EQ(admits(program, requirement), test.admitted);
  }
}

TEST(PeerRequirementTest, RefusesWhatIsNoConnectedSocketWithoutRaising) {
  const PeerRequirement requirement(kPeerIdentifier, "TEAMA");
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  EXPECT_FALSE(requirement.isSatisfied(pipe[0]));
  ::close(pipe[0]);
  ::close(pipe[1]);
  const int unconnected = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(requirement.isSatisfied(unconnected));
  ::close(unconnected);
  EXPECT_FALSE(requirement.isSatisfied(-1));
  // Text that is no requirement at all compiles to nothing, and nothing is admitted.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_FALSE(PeerRequirement("bad\"identifier", "TEAMA").isSatisfied(pair[0]));
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace velloran
