/*
 * Tests signing and checking single files against the trust anchor in a SigningWorld. The fixture
 * writes a 150,000-byte original, and each test copies it signed through the world. Results are
 * read back two ways: through CodeSigning, which hashes the content, or through
 * CodeSignature::certifiedSigner, which reads only the signature block. Requirements are compiled
 * from text naming the anchor, identifier and team, and CodeSigning::checkValidity applies them to
 * static code made from the file. The tests cover who satisfies a requirement, tampering,
 * re-signing in place, refused requests, a broken anchor override, concurrent checks and
 * remembering verified files by identity.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Security/CodeSignature.hpp"
#include "Platform/Security/CodeSigning.hpp"
#include "Platform/Security/CodeSigningError.hpp"
#include "Platform/Security/TrustAnchor.hpp"
#include "Platform/Security/VerifiedExecutables.hpp"
#include "Tests/Security/SecurityTestSupport.hpp"

namespace velloran {
namespace {

using namespace securitytests;

// The identifier signed copies are expected to carry; its 16 characters matter to the size check
// after re-signing.
const std::string kIdentifier = "org.example.tool";

class SignedFileTests : public ::testing::Test {
 protected:
  SignedFileTests() {
    // Bytes of every value, and more than one read chunk of them.
    for (int i = 0; i < 150'000; ++i) content_.push_back(static_cast<char>(i * 7 + i / 256));
    // Written in the constructor, so every test starts from its own copy of the same content in
    // the world's folder.
    writeFile(original(), content_);
  }

  fs::path original() const { return world_.folder() / "original"; }
  // Key and certificate are passed as pointers, as the cases from signingCases hold them.
  fs::path sign(const std::string& name, const std::string& identifier, const SecretKey* key,
                const TeamCertificate* certificate) const {
    return world_.copySigned(original(), name, identifier, key, certificate);
  }

  // The full check: none when the file can't be made static code; otherwise whatever
  // signingInformation reports after hashing, which the tamper test expects to be none for any
  // altered file.
  static std::optional<SigningInformation> informationOf(const fs::path& file) {
    const auto code = CodeSigning::staticCode(file);
    if (!code) return std::nullopt;
    return CodeSigning::signingInformation(*code);
  }
  // Who the block names, without hashing the content.
  static std::optional<SigningInformation> certifiedSignerOf(const fs::path& file) {
    const std::string bytes = readFile(file);
    const auto view = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const auto anchor = TrustAnchor::current();
    if (!anchor) return std::nullopt;
    // Passes the total size and a reader over the same bytes; no content hash is compared, which
    // the last step of the tamper test relies on.
    return CodeSignature::certifiedSigner(bytes.size(), CodeSignature::reader(view), *anchor);
  }
  static bool satisfies(const fs::path& file, const std::string& identifier,
                        const std::string& team) {
    const auto code = CodeSigning::staticCode(file);
    // Splices identifier and team inside quotes; for kIdentifier and TEAMA it reads anchor apple
    // generic and identifier "org.example.tool" and certificate leaf[subject.OU] = "TEAMA".
    const auto requirement =
        CodeRequirement::compile("anchor apple generic and identifier \"" + identifier +
                                 "\" and certificate leaf[subject.OU] = \"" + team + "\"");
    // False when the file isn't static code or the requirement didn't compile, so neither failure
    // counts as satisfied.
    return code && requirement && CodeSigning::checkValidity(*code, *requirement);
  }

  SigningWorld world_;
  std::string content_;
};

TEST_F(SignedFileTests, OnlyTheRequiredTeamAndIdentifierUnderTheTrustedAnchorSatisfy) {
  // Each case pairs a signing setup with the information both readers should report and whether
  // the TEAMA requirement for kIdentifier holds.
  const auto cases = signingCases(world_, kIdentifier, "org.example.other");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = sign(c.name, c.identifier, c.key, c.certificate);
    EXPECT_EQ(informationOf(file), c.information);
    EXPECT_EQ(certifiedSignerOf(file), c.information);
    EXPECT_EQ(satisfies(file, kIdentifier, "TEAMA"), c.satisfies);
  }
}

TEST_F(SignedFileTests, AnyChangeToTheSignedFileBreaksTheSignature) {
  const auto signedFile = sign("signed", kIdentifier, &world_.teamA(), &world_.certificateA());
  const std::string bytes = readFile(signedFile);
  const std::size_t contentSize = content_.size();
  ASSERT_TRUE(informationOf(signedFile).has_value());

  // Copies the signed bytes with the lowest bit of one byte inverted, so the length and every
  // other byte stay the same.
  const auto flipped = [&](std::size_t at) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    return changed;
  };
  std::string identifierChanged = bytes;
  // Searching from the end of the content skips any match the content bytes might hold, so only
  // the identifier in the block is rewritten.
  const auto identifierAt = identifierChanged.find(kIdentifier, contentSize);
  ASSERT_NE(identifierAt, std::string::npos);
  // Replacing its last character keeps the identifier's length, so the change can't show up as a
  // size difference.
  identifierChanged[identifierAt + kIdentifier.size() - 1] = 'X';

  const std::vector<std::pair<const char*, std::string>> cases = {
      {"first content byte", flipped(0)},
      {"a content byte in the middle", flipped(contentSize / 2)},
      {"last content byte", flipped(contentSize - 1)},
      {"a content byte dropped", bytes.substr(0, contentSize - 1) + bytes.substr(contentSize)},
      {"a content byte added", bytes.substr(0, contentSize) + "!" + bytes.substr(contentSize)},
      {"a byte after the block", bytes + "!"},
      {"identifier rewritten", identifierChanged},
  };
  for (const auto& [name, changed] : cases) {
    SCOPED_TRACE(name);
    const auto file = world_.folder() / "changed";
    writeFile(file, changed);
    EXPECT_EQ(informationOf(file), std::nullopt);
    EXPECT_FALSE(satisfies(file, kIdentifier, "TEAMA"));
  }
  // The block alone can't tell a changed content.
  const auto file = world_.folder() / "changed";
  // Middle byte flipped: the full check fails on this, yet the block alone still names kIdentifier
  // and TEAMA.
  writeFile(file, flipped(contentSize / 2));
  EXPECT_EQ(certifiedSignerOf(file), (SigningInformation{kIdentifier, "TEAMA"}));
}

TEST_F(SignedFileTests, SigningAgainReplacesTheSignatureAndKeepsTheModeAndLinks) {
  const auto file = sign("program", kIdentifier, &world_.teamA(), &world_.certificateA());
  const std::size_t signedSize = fs::file_size(file);
  ASSERT_EQ(::chmod(file.c_str(), 0751), 0);
  const auto link = world_.folder() / "link";
  fs::create_symlink(file, link);

  // Signing through the symbolic link must rewrite its target, not replace the link with a regular
  // file.
  CodeSignature::signFile(link, "org.example.renamed", world_.teamB(), world_.certificateB());

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(informationOf(file), (SigningInformation{"org.example.renamed", "TEAMB"}));
  // org.example.renamed has 19 characters against 16 for kIdentifier, so the file must grow by
  // exactly 3 bytes: the old block is replaced, not kept beside the new one.
  EXPECT_EQ(fs::file_size(file), signedSize - kIdentifier.size() + 19);
  EXPECT_EQ(readFile(file).substr(0, content_.size()), content_);
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so exactly 0751 must
  // survive the rewrite.
  EXPECT_EQ(status.st_mode & 07777, 0751u);
  // Nothing is left beside it.
  std::size_t entries = 0;
  // Counting entries catches any temporary file the rewrite leaves in the folder.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(world_.folder())) ++entries;
  EXPECT_EQ(entries, 4u);  // the anchor key, the original, the program and the link
}

TEST_F(SignedFileTests, SigningRefusesBadRequestsAndLeavesTheFileAlone) {
  // The content followed by a tail that the case calls a damaged signature block; signing must
  // refuse it rather than sign over it.
  std::string damaged = content_ + std::string(12, '\x7f') + "VELLORAN.SIG";
  struct Case {
    const char* name;
    std::string identifier;
    const SecretKey* key;
    const TeamCertificate* certificate;
    std::string contents;
  };
  // Refused requests: identifiers that are empty, hold a space or a quote, or run to 256
  // characters; team B's key with team A's certificate; and a file with a damaged block.
  const std::vector<Case> cases = {
      {"empty identifier", "", &world_.teamA(), &world_.certificateA(), content_},
      {"identifier with a space", "org.example tool", &world_.teamA(), &world_.certificateA(),
       content_},
      {"identifier with a quote", "org.\"example", &world_.teamA(), &world_.certificateA(),
       content_},
      {"identifier too long", std::string(256, 'i'), &world_.teamA(), &world_.certificateA(),
       content_},
      {"key of another team", kIdentifier, &world_.teamB(), &world_.certificateA(), content_},
      {"damaged signature block", kIdentifier, &world_.teamA(), &world_.certificateA(), damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = world_.folder() / "target";
    writeFile(file, c.contents);
    EXPECT_THROW(CodeSignature::signFile(file, c.identifier, *c.key, *c.certificate),
                 CodeSigningError);
    // A refused request must leave the file byte for byte as written.
    EXPECT_EQ(readFile(file), c.contents);
  }
  EXPECT_THROW(CodeSignature::signFile(world_.folder() / "missing", kIdentifier, world_.teamA(),
                                       world_.certificateA()),
               CodeSigningError);
}

TEST_F(SignedFileTests, AnOverrideThatNamesNoKeyTrustsNothing) {
  const auto file = sign("program", kIdentifier, &world_.teamA(), &world_.certificateA());
  writeFile(world_.folder() / "not-a-key", "this is not a key\n");
  // Three overrides that name no key: a missing path, a text file and a folder.
  for (const std::string& anchor :
       {(world_.folder() / "missing").string(), (world_.folder() / "not-a-key").string(),
        world_.folder().string()}) {
    SCOPED_TRACE(anchor);
    // The override lasts only for this iteration, and each must make the full check return none.
    ScopedEnvironment override(TrustAnchor::overrideVariable, anchor);
    EXPECT_EQ(informationOf(file), std::nullopt);
  }
  // With the override gone, the default anchor trusts the same file again.
  EXPECT_EQ(informationOf(file), (SigningInformation{kIdentifier, "TEAMA"}));
}

TEST_F(SignedFileTests, ChecksMayRunOnManyThreadsAtOnce) {
  const auto file = sign("program", kIdentifier, &world_.teamA(), &world_.certificateA());
  const auto code = CodeSigning::staticCode(file);
  ASSERT_TRUE(code.has_value());
  const auto requirement =
      CodeRequirement::compile("anchor apple generic and identifier \"" + kIdentifier +
                               "\" and certificate leaf[subject.OU] = \"TEAMA\"");
  // Atomic because four threads increment it.
  std::atomic<int> satisfied = 0;
  {
    // std::jthread joins on destruction, so leaving this block waits for every thread before the
    // count is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int round = 0; round < 5; ++round) {
          if (CodeSigning::checkValidity(*code, *requirement)) ++satisfied;
          // The test program itself carries no signature, so its own signing information is none
          // on every thread.
          EXPECT_FALSE(CodeSigning::selfSigningInformation().has_value());
        }
      });
    }
  }
  // 4 threads times 5 rounds gives 20, so every check must pass.
  EXPECT_EQ(satisfied, 20);
}

TEST_F(SignedFileTests, OnlyRegularFilesAreStaticCode) {
  // A folder, a missing path and the character device /dev/null are refused; an unsigned regular
  // file still counts as static code.
  EXPECT_FALSE(CodeSigning::staticCode(world_.folder()).has_value());
  EXPECT_FALSE(CodeSigning::staticCode(world_.folder() / "missing").has_value());
  EXPECT_FALSE(CodeSigning::staticCode("/dev/null").has_value());
  EXPECT_TRUE(CodeSigning::staticCode(original()).has_value());
}

// A caller that checks many peers refuses large executables unread and remembers verified files
// by identity; any change to a file makes it another file, which is read and checked afresh.
TEST_F(SignedFileTests, VerifiedFilesAreRememberedByIdentityAndLargeOnesRefused) {
  const auto file = sign("program", kIdentifier, &world_.teamA(), &world_.certificateA());
  const auto requirement =
      CodeRequirement::compile("anchor apple generic and identifier \"" + kIdentifier +
                               "\" and certificate leaf[subject.OU] = \"TEAMA\"");
  ASSERT_TRUE(requirement.has_value());
  // A zero age lets a file be remembered as soon as it is checked; the cautious instance below
  // uses an hour.
  VerifiedExecutables verified(4, std::chrono::nanoseconds(0));
  const auto check = [&](std::uint64_t maximumSize) {
    const auto code = CodeSigning::staticCode(file);
    // The size limit and the cache travel together in the options.
    return code && CodeSigning::checkValidity(*code, *requirement, {maximumSize, &verified});
  };
  const auto size = fs::file_size(file);

  // A limit one byte below the file size refuses the file, and nothing is remembered.
  EXPECT_FALSE(check(size - 1)) << "one byte above the limit";
  EXPECT_EQ(verified.size(), 0u);
  EXPECT_TRUE(check(size));
  EXPECT_EQ(verified.size(), 1u);
  EXPECT_TRUE(check(size));
  EXPECT_EQ(verified.size(), 1u);

  // Written to in place (same inode): the signature no longer matches, whatever was remembered.
  {
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    stream.seekp(10);
    // Overwrites byte 10 of the content in place, without replacing the file.
    stream.put('\x7f');
  }
  EXPECT_FALSE(check(size));

  // A file changed just now isn't remembered: a write within the same clock tick could leave its
  // times unchanged.
  const auto fresh = sign("fresh", kIdentifier, &world_.teamA(), &world_.certificateA());
  VerifiedExecutables cautious(4, std::chrono::hours(1));
  const auto code = CodeSigning::staticCode(fresh);
  ASSERT_TRUE(code.has_value());
  // The check itself passes; only remembering is held back, because the file is younger than an
  // hour.
  EXPECT_TRUE(CodeSigning::checkValidity(*code, *requirement, {size, &cautious}));
  EXPECT_EQ(cautious.size(), 0u);
}

}  // namespace
}  // namespace velloran
