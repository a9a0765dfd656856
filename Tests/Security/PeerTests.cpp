/*
 * Checks that code-signing checks on a process connected over a Unix socket admit only a live
 * process, running as this test's user, whose file is signed by the required team with the
 * required identifier. A Listener binds an abstract-namespace socket. Each Peer spawns the probe
 * program, which connects, sends 'R' and then obeys one-byte commands: 'q' to exit, 'x' to run
 * another program that keeps the socket. Tests read the peer's audit token from the socket, take
 * its guest code and check that code against a compiled requirement. Some make the peer exit or
 * run another program between those steps to show that later steps refuse it. The fixture's
 * SigningWorld signs probe copies and makes its anchor the one in force; the last tests run the
 * probe in its "self" modes to see how a process reads its own signature.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/Security/CodeSigning.hpp"
#include "Platform/Security/FileDescriptor.hpp"
#include "Tests/Security/SecurityTestSupport.hpp"

namespace velloran {
namespace {

using namespace securitytests;

// Every signed probe copy gets this identifier unless a case asks for another, and the
// requirements built here name it.
const std::string kProbeIdentifier = "org.velloran.tests.probe";

// Dereferences the compiled result without a check, so callers pass only plain identifiers and
// teams of the form compile accepts.
CodeRequirement requirementFor(const std::string& identifier, const std::string& team) {
  return *CodeRequirement::compile("anchor apple generic and identifier \"" + identifier +
                                   "\" and certificate leaf[subject.OU] = \"" + team + "\"");
}

// A listening socket in the abstract namespace, so a peer of any user may connect.
class Listener {
 public:
  // The name joins this process's id and a per-process counter, so concurrent test processes and
  // successive fixtures never share a name in the system-wide abstract namespace.
  Listener() {
    static std::atomic<int> counter = 0;
    name_ =
        "velloran-security-tests-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    socket_ = FileDescriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] stays zero from the value initialisation, which is what places the name in the
    // abstract namespace; the name follows that byte with no terminating zero.
    std::memcpy(address.sun_path + 1, name_.data(), name_.size());
    // The length covers the header, the leading zero byte and the name only, because abstract
    // names match by exact length; the probe builds its address the same way, so both sides agree.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    // A failure only records a test failure; construction still completes, and the tests then fail
    // on the missing connection.
    if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(socket_.get(), 8) != 0) {
      ADD_FAILURE() << "can't listen: " << std::strerror(errno);
    }
  }

  const std::string& name() const { return name_; }

  // The next connection; invalid if none comes (a generous bound keeps a broken peer from hanging
  // the test run; nothing depends on how long it takes).
  FileDescriptor accept() const {
    pollfd entry{socket_.get(), POLLIN, 0};
    // Waits up to 60 seconds; a timeout or a poll error yields an invalid descriptor rather than
    // blocking in accept.
    if (::poll(&entry, 1, 60'000) != 1) return FileDescriptor();
    // SOCK_CLOEXEC keeps the accepted end from surviving into programs this process later
    // executes.
    return FileDescriptor(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  std::string name_;
  FileDescriptor socket_;
};

// Gives '\0' at end of input or on error, which never equals the 'R' or 'E' replies callers
// compare against.
char readByte(const FileDescriptor& connection) {
  char byte = 0;
  return ::read(connection.get(), &byte, 1) == 1 ? byte : '\0';
}

// A probe process connected to us; ended and reaped when the test is done with it.
class Peer {
 public:
  // The arguments follow the probe's connect mode: socket name, a user id or "-" to keep ours, and
  // an optional program to run on 'x'. The constructor blocks until the probe is accepted and has
  // sent 'R', so the process is connected when the test starts.
  Peer(const Listener& listener, const fs::path& program, const std::string& user = "-",
       const std::optional<fs::path>& next = std::nullopt) {
    std::vector<std::string> arguments = {"connect", listener.name(), user};
    if (next) arguments.push_back(next->string());
    pid_ = spawnProgram(program.string(), arguments);
    connection_ = listener.accept();
    if (!connection_.isValid() || readByte(connection_) != 'R') ADD_FAILURE() << "no peer";
  }
  ~Peer() { end(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t processIdentifier() const { return pid_; }
  const FileDescriptor& connection() const { return connection_; }
  // ASSERT_EQ here returns only from send, not from the calling test.
  void send(char command) const { ASSERT_EQ(::write(connection_.get(), &command, 1), 1); }

  // Asks the peer to exit and reaps it, keeping our end of the connection open.
  void quit() {
    send('q');
    // The probe returns 0 after reading 'q', so anything else means it did not take the clean exit
    // path.
    EXPECT_EQ(waitForExit(pid_), 0);
    // Marks the process as reaped so end() never signals an id the system may already have reused.
    pid_ = -1;
  }

 private:
  // SIGKILL and then reap, so no probe outlives its Peer even when a test fails partway; a Peer
  // that already quit is skipped.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitForExit(pid_);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  FileDescriptor connection_;
};

// world_ is declared before listener_, so the anchor is in force before any peer is spawned.
class PeerTests : public ::testing::Test {
 protected:
  // Copies the probe binary into the world's folder under `name`; a null key leaves the copy
  // unsigned.
  fs::path probe(const std::string& name, const std::string& identifier, const SecretKey* key,
                 const TeamCertificate* certificate) const {
    return world_.copySigned(VELLORAN_SECURITY_PROBE, name, identifier, key, certificate);
  }
  fs::path probeOfTeamA() const {
    return probe("probe-a", kProbeIdentifier, &world_.teamA(), &world_.certificateA());
  }

  SigningWorld world_;
  Listener listener_;
};

// Runs once for each signing case, with a fresh peer each time. The token must name the peer's pid
// and our effective user and group (the probe keeps our user with "-"), and the code taken from it
// must carry that token as its guest.
TEST_F(PeerTests, APeerSatisfiesTheRequirementOnlyWhenSignedByTheTeamWithTheIdentifier) {
  const auto cases = signingCases(world_, kProbeIdentifier, "org.velloran.tests.other");
  const auto requirement = requirementFor(kProbeIdentifier, "TEAMA");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This Peer is killed and reaped at the end of each loop pass, before the next case spawns.
    Peer peer(listener_, probe(c.name, c.identifier, c.key, c.certificate));
    const auto token = CodeSigning::peerAuditToken(peer.connection().get());
    EXPECT_EQ(token.processIdentifier(), peer.processIdentifier());
    EXPECT_EQ(token.userIdentifier(), ::geteuid());
    EXPECT_EQ(token.groupIdentifier(), ::getegid());
    const auto code = CodeSigning::guestCode(token);
    ASSERT_TRUE(code.has_value());
    ASSERT_TRUE(code->guest().has_value());
    EXPECT_EQ(*code->guest(), token);
    EXPECT_EQ(CodeSigning::signingInformation(*code), c.information);
    EXPECT_EQ(CodeSigning::checkValidity(*code, requirement), c.satisfies);
  }
}

TEST_F(PeerTests, APeerOfAnotherUserNeverSatisfiesTheRequirement) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a peer as another user";
  // Passed as text so the probe calls setgroups, setgid and setuid with this id before connecting,
  // and the token then carries it.
  const uid_t nobody = 65534;
  Peer peer(listener_, probeOfTeamA(), std::to_string(nobody));
  const auto token = CodeSigning::peerAuditToken(peer.connection().get());
  EXPECT_EQ(token.userIdentifier(), nobody);
  const auto code = CodeSigning::guestCode(token);
  ASSERT_TRUE(code.has_value());
  // Its signature is fine; its user is not.
  EXPECT_EQ(CodeSigning::signingInformation(*code),
            (SigningInformation{kProbeIdentifier, "TEAMA"}));
  EXPECT_FALSE(CodeSigning::checkValidity(*code, requirementFor(kProbeIdentifier, "TEAMA")));
}

// Three stages, each with a fresh peer that quits at a different point; quit reaps the process but
// keeps our end of the socket, so the descriptor stays valid while its peer is gone.
TEST_F(PeerTests, APeerThatIsGoneIsRefusedAtEveryStep) {
  const auto requirement = requirementFor(kProbeIdentifier, "TEAMA");
  const auto program = probeOfTeamA();
  {
    SCOPED_TRACE("gone before its token is read");
    Peer peer(listener_, program);
    peer.quit();
    try {
      CodeSigning::peerAuditToken(peer.connection().get());
      ADD_FAILURE() << "a token for a process that is gone";
    } catch (const std::system_error& error) {
      // A reaped peer must surface as ESRCH, not as a token for whatever process holds the id
      // next.
      EXPECT_EQ(error.code().value(), ESRCH);
    }
  }
  {
    SCOPED_TRACE("gone before its code is taken");
    Peer peer(listener_, program);
    const auto token = CodeSigning::peerAuditToken(peer.connection().get());
    peer.quit();
    // A token taken while the peer lived no longer yields code once it has exited.
    EXPECT_FALSE(CodeSigning::guestCode(token).has_value());
  }
  {
    SCOPED_TRACE("gone before the check");
    Peer peer(listener_, program);
    const auto code = CodeSigning::guestCode(CodeSigning::peerAuditToken(peer.connection().get()));
    ASSERT_TRUE(code.has_value());
    EXPECT_TRUE(CodeSigning::checkValidity(*code, requirement));
    peer.quit();
    // The same code object that passed a moment ago fails once its process is gone, so a check
    // reflects the process at the time of the check.
    EXPECT_FALSE(CodeSigning::checkValidity(*code, requirement));
  }
}

// The team A probe is given the unsigned copy as its next program; on 'x' it runs that copy with
// "hold <descriptor>" under the same pid, and the copy replies 'E' on the inherited socket.
TEST_F(PeerTests, APeerThatRunsAnotherProgramAfterItsCodeWasTakenIsRefused) {
  const auto requirement = requirementFor(kProbeIdentifier, "TEAMA");
  const auto unsignedProbe = probe("unsigned", kProbeIdentifier, nullptr, nullptr);
  Peer peer(listener_, probeOfTeamA(), "-", unsignedProbe);
  const auto token = CodeSigning::peerAuditToken(peer.connection().get());
  const auto code = CodeSigning::guestCode(token);
  ASSERT_TRUE(code.has_value());
  EXPECT_TRUE(CodeSigning::checkValidity(*code, requirement));

  peer.send('x');
  // 'E' proves the process now runs the unsigned file while still holding the connection the token
  // came from.
  ASSERT_EQ(readByte(peer.connection()), 'E');

  // The code object still holds the signed file, but the process no longer runs it.
  EXPECT_EQ(CodeSigning::signingInformation(*code),
            (SigningInformation{kProbeIdentifier, "TEAMA"}));
  EXPECT_FALSE(CodeSigning::checkValidity(*code, requirement));
  const auto now = CodeSigning::guestCode(token);
  ASSERT_TRUE(now.has_value());
  // Code taken again from the old token is refused too, since the token still names the same
  // process.
  EXPECT_FALSE(CodeSigning::checkValidity(*now, requirement));
}

// Each kind of descriptor that has no connected peer must fail with its own errno: ENOTSOCK for a
// pipe, ENOTCONN for sockets, EBADF for a descriptor that is not open.
TEST_F(PeerTests, ADescriptorWithoutAConnectedPeerHasNoAuditToken) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  const FileDescriptor readEnd(pipeEnds[0]);
  const FileDescriptor writeEnd(pipeEnds[1]);
  const FileDescriptor unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const FileDescriptor internet(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const std::vector<std::tuple<const char*, int, int>> cases = {
      {"pipe", readEnd.get(), ENOTSOCK},
      {"unconnected socket", unconnected.get(), ENOTCONN},
      {"internet socket", internet.get(), ENOTCONN},
      {"closed descriptor", 1000, EBADF},
  };
  // Reaching the ADD_FAILURE means the call returned a token instead of throwing.
  for (const auto& [name, descriptor, expected] : cases) {
    SCOPED_TRACE(name);
    try {
      CodeSigning::peerAuditToken(descriptor);
      ADD_FAILURE() << "a token without a peer";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), expected);
    }
  }
}

TEST_F(PeerTests, AProcessKnowsItsOwnSigningOnlyWhenItsSignatureIsIntactAndTrusted) {
  {
    // A byte of the ELF identification's padding, which nothing reads, so the program still runs.
    auto bytes = readFile(probeOfTeamA());
    // The signature covers every byte of the file, so flipping one bit of it must make the copy
    // read as unsigned.
    bytes[12] = static_cast<char>(bytes[12] ^ 0x01);
    const auto path = world_.folder() / "tampered";
    writeFile(path, bytes);
    // Gives the owner execute permission so runProgram can start the tampered copy.
    fs::permissions(path, fs::perms::owner_all);
  }
  const std::string anchor = world_.anchorFile().string();
  struct Case {
    const char* name;
    fs::path program;
    std::optional<std::string> anchor;
    std::string output;
  };
  // Each program runs with the override variable set to the test anchor. Only copies signed under
  // that anchor report their signer; the foreign certificate, the tampered file and the
  // build-signed probe, which was not signed for the test anchor, all report "unsigned".
  const std::vector<Case> cases = {
      {"signed by team A", probeOfTeamA(), anchor, kProbeIdentifier + " TEAMA\n"},
      {"signed by team B",
       probe("probe-b", kProbeIdentifier, &world_.teamB(), &world_.certificateB()), anchor,
       kProbeIdentifier + " TEAMB\n"},
      {"unsigned", probe("unsigned", kProbeIdentifier, nullptr, nullptr), anchor, "unsigned\n"},
      {"certificate of a foreign anchor",
       probe("foreign", kProbeIdentifier, &world_.teamA(), &world_.foreignCertificateA()), anchor,
       "unsigned\n"},
      {"tampered after signing", world_.folder() / "tampered", anchor, "unsigned\n"},
      {"signed by the build, checked against the test anchor", VELLORAN_BUILD_SIGNED_PROBE, anchor,
       "unsigned\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result =
        runProgram(c.program.string(), {"self"}, {{TrustAnchor::overrideVariable, c.anchor}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, c.output);
  }

  // The build signs its programs for the built-in anchor, with or without an empty override.
  for (const std::optional<std::string>& unset :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto result =
        runProgram(VELLORAN_BUILD_SIGNED_PROBE, {"self"}, {{TrustAnchor::overrideVariable, unset}});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.output.starts_with(kProbeIdentifier + " ")) << result.output;
    // The team after the identifier must not be empty.
    EXPECT_NE(result.output, kProbeIdentifier + " \n");
  }

  // This test program itself is not signed.
  EXPECT_FALSE(CodeSigning::selfSigningInformation().has_value());
}

// A build made for people to run trusts its built-in anchor whatever the environment says:
// otherwise whoever sets the variable for the app decides whom it admits.
// Checking the own signature hashes the whole executable; it can't change while the process runs.
TEST_F(PeerTests, AProcessChecksItsOwnSignatureOnce) {
  // "self-again" checks twice and prints the bytes read during the second check, taken from the
  // process's rchar counter.
  const auto result = runProgram(VELLORAN_BUILD_SIGNED_PROBE, {"self-again"},
                                 {{TrustAnchor::overrideVariable, std::nullopt}});
  ASSERT_EQ(result.status, 0);
  ASSERT_TRUE(result.output.starts_with("signed ")) << result.output;
  // substr(7) skips "signed ". The second check must read under half the executable, which a full
  // second hash of the file could not do.
  EXPECT_LT(std::stoull(result.output.substr(7)),
            std::filesystem::file_size(VELLORAN_BUILD_SIGNED_PROBE) / 2)
      << "bytes read by the second check";
}

TEST_F(PeerTests, ABuildWithoutTheOverrideIgnoresTheVariable) {
  // The assertion guards the premise of this test: a development build honours the variable, while
  // the sealed probe is built without the override.
  ASSERT_TRUE(TrustAnchor::honoursOverride()) << "tests run in a development build";
  const auto builtIn = runProgram(VELLORAN_SEALED_PROBE, {"self"}, {});
  EXPECT_TRUE(builtIn.output.starts_with(kProbeIdentifier + " ")) << builtIn.output;
  // Neither the test anchor nor a path that does not exist changes what the sealed probe reports.
  for (const std::string& anchor : {world_.anchorFile().string(), std::string("/nonexistent")}) {
    SCOPED_TRACE(anchor);
    const auto result =
        runProgram(VELLORAN_SEALED_PROBE, {"self"}, {{TrustAnchor::overrideVariable, anchor}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, builtIn.output);
  }
}

}  // namespace
}  // namespace velloran
