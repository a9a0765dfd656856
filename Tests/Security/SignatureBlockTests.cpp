/*
 * Checks the signature block appended to a signed file and its verification. BlockParts rebuilds a
 * block field by field, so a case can spoil a single field. The fixture signs 1000 bytes of
 * content with team A under the anchor in force; the tests append blocks to that content and
 * verify the whole image. Beyond round trips and hand-spoiled blocks, bit flips, truncations and
 * random blocks must never verify. Expectations the block alone fails must be refused before any
 * content is read.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Platform/Security/CodeSignature.hpp"
#include "Platform/Security/SignatureBlock.hpp"
#include "Tests/Security/SecurityTestSupport.hpp"

namespace velloran {
namespace {

using namespace securitytests;
using Bytes = std::vector<std::uint8_t>;

// Writes the lowest `width` bytes of value, lowest first, dropping higher bits: 300 (0x12C) at
// width 1 gives 0x2C.
void appendLittleEndian(Bytes& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The fields of a block, each of which a case may spoil; as made, they are a valid block.
struct BlockParts {
  std::uint8_t format = 1;
  std::string identifier;
  // The length fields are left unset to write the true size; a case sets one to lie about its
  // field.
  std::optional<std::size_t> identifierLength;
  std::string team;
  std::optional<std::size_t> teamLength;
  Bytes certificate;
  std::optional<std::size_t> certificateLength;
  Bytes signature;
  Bytes extra;
  std::optional<std::uint64_t> bodyLength;
  std::string marker = "VELLORAN.SIG";

  // ABlockReadsBackAsItWasWritten checks that bytes() of these copied fields equals the real
  // serialisation, so the layout rebuilt here matches the block's.
  explicit BlockParts(const SignatureBlock& block)
      : identifier(block.identifier),
        team(block.teamIdentifier),
        certificate(block.certificate.serialized()),
        signature(block.signature.begin(), block.signature.end()) {}

  // Layout: format byte, 1-byte identifier length and identifier, 1-byte team length and team,
  // 2-byte certificate length and certificate, signature with no length, any extra bytes, then a
  // trailer of 4-byte body length and the 12-byte marker.
  Bytes bytes() const {
    Bytes body{format};
    appendLittleEndian(body, identifierLength.value_or(identifier.size()), 1);
    body.insert(body.end(), identifier.begin(), identifier.end());
    appendLittleEndian(body, teamLength.value_or(team.size()), 1);
    body.insert(body.end(), team.begin(), team.end());
    appendLittleEndian(body, certificateLength.value_or(certificate.size()), 2);
    body.insert(body.end(), certificate.begin(), certificate.end());
    body.insert(body.end(), signature.begin(), signature.end());
    body.insert(body.end(), extra.begin(), extra.end());
    // The body length counts every byte written before it: a body of 100 bytes writes 100, and the
    // block is 116 bytes with its 16-byte trailer.
    appendLittleEndian(body, bodyLength.value_or(body.size()), 4);
    body.insert(body.end(), marker.begin(), marker.end());
    return body;
  }
};

class SignatureBlockTests : public ::testing::Test {
 protected:
  SignatureBlockTests() {
    // i * 31 wraps modulo 256, giving content that is not uniform, so a check reading the wrong
    // range would differ.
    for (int i = 0; i < 1000; ++i) content_.push_back(static_cast<std::uint8_t>(i * 31));
    block_ = CodeSignature::sign(content_.size(), CodeSignature::reader(content_),
                                 "org.example.tool", world_.teamA(), world_.certificateA());
  }

  Bytes signedImage(const Bytes& block) const {
    Bytes image = content_;
    image.insert(image.end(), block.begin(), block.end());
    return image;
  }
  // Verifies against the anchor in force, which is the world's anchor through the override
  // variable.
  static std::optional<SigningInformation> verify(const Bytes& image) {
    return CodeSignature::verify(image.size(), CodeSignature::reader(image),
                                 *TrustAnchor::current());
  }

  SigningWorld world_;
  Bytes content_;
  SignatureBlock block_;
};

TEST_F(SignatureBlockTests, ABlockReadsBackAsItWasWritten) {
  const Bytes bytes = block_.serialized();
  EXPECT_EQ(bytes, BlockParts(block_).bytes());
  EXPECT_EQ(SignatureBlock::parse(bytes), block_);
  // The trailer alone must give the size of the whole block.
  EXPECT_EQ(SignatureBlock::blockSize(std::span(bytes).last(SignatureBlock::trailerSize)),
            bytes.size());
  const auto layout =
      CodeSignature::layout(signedImage(bytes).size(), CodeSignature::reader(signedImage(bytes)));
  ASSERT_TRUE(layout.has_value());
  // The layout must split the image exactly where the content ends.
  EXPECT_EQ(layout->contentSize, content_.size());
  EXPECT_EQ(verify(signedImage(bytes)), (SigningInformation{"org.example.tool", "TEAMA"}));
}

TEST_F(SignatureBlockTests, HostileBlocksAreUnsigned) {
  using Spoil = std::function<void(BlockParts&)>;
  const std::vector<std::pair<const char*, Spoil>> cases = {
      {"format 0", [](BlockParts& b) { b.format = 0; }},
      {"format 2", [](BlockParts& b) { b.format = 2; }},
      {"other marker", [](BlockParts& b) { b.marker = "VELLORAN.SIH"; }},
      {"body length 0", [](BlockParts& b) { b.bodyLength = 0; }},
      {"body length one short", [](BlockParts& b) { b.bodyLength = b.bytes().size() - 17; }},
      {"body length one long", [](BlockParts& b) { b.bodyLength = b.bytes().size() - 15; }},
      {"body length past the file", [](BlockParts& b) { b.bodyLength = 1024; }},
      {"body length over the limit", [](BlockParts& b) { b.bodyLength = 1025; }},
      {"body length 2^32 - 1", [](BlockParts& b) { b.bodyLength = 0xffffffff; }},
      {"empty identifier", [](BlockParts& b) { b.identifier.clear(); }},
      {"identifier length past the body", [](BlockParts& b) { b.identifierLength = 255; }},
      {"identifier length one long",
       [](BlockParts& b) { b.identifierLength = b.identifier.size() + 1; }},
      {"identifier with a space", [](BlockParts& b) { b.identifier[3] = ' '; }},
      {"identifier with a quote", [](BlockParts& b) { b.identifier[3] = '"'; }},
      {"identifier with a zero byte", [](BlockParts& b) { b.identifier[3] = '\0'; }},
      {"identifier with a high byte", [](BlockParts& b) { b.identifier[3] = '\xff'; }},
      {"empty team", [](BlockParts& b) { b.team.clear(); }},
      {"team length past the body", [](BlockParts& b) { b.teamLength = 200; }},
      {"team too long", [](BlockParts& b) { b.team = std::string(65, 'T'); }},
      {"team other than the certificate's", [](BlockParts& b) { b.team = "TEAMB"; }},
      {"no certificate", [](BlockParts& b) { b.certificate.clear(); }},
      {"certificate length one short",
       [](BlockParts& b) { b.certificateLength = b.certificate.size() - 1; }},
      {"certificate length one long",
       [](BlockParts& b) { b.certificateLength = b.certificate.size() + 1; }},
      {"certificate length 65535", [](BlockParts& b) { b.certificateLength = 0xffff; }},
      {"certificate with another magic", [](BlockParts& b) { b.certificate[0] = 'X'; }},
      {"certificate team length past it", [](BlockParts& b) { b.certificate[8] = 0xff; }},
      {"certificate team length zero", [](BlockParts& b) { b.certificate[8] = 0; }},
      {"certificate cut short",
       [](BlockParts& b) {
         // The certificate's outer length is corrected as well, so only the certificate's own
         // contents are short.
         b.certificate.pop_back();
         b.certificateLength = b.certificate.size();
       }},
      {"no signature", [](BlockParts& b) { b.signature.clear(); }},
      {"signature cut short", [](BlockParts& b) { b.signature.pop_back(); }},
      {"a byte after the signature", [](BlockParts& b) { b.extra = {0}; }},
      {"signature of zeros", [](BlockParts& b) { b.signature.assign(64, 0); }},
  };
  for (const auto& [name, spoil] : cases) {
    SCOPED_TRACE(name);
    BlockParts parts(block_);
    spoil(parts);
    const Bytes block = parts.bytes();
    const Bytes image = signedImage(block);
    EXPECT_EQ(verify(image), std::nullopt);
    // A block whose signature is all zeros is well formed and still parses; only verification
    // refuses it.
    if (std::string(name) != "signature of zeros") {
      EXPECT_EQ(SignatureBlock::parse(block), std::nullopt);
      // Without its marker the file is merely unsigned; with it, damaged.
      const auto layout = CodeSignature::layout(image.size(), CodeSignature::reader(image));
      // Either no layout is found or the layout reports no block.
      EXPECT_TRUE(!layout || !layout->block);
    }
  }

  // Blocks with nothing before them, and files too short for a trailer.
  const std::vector<Bytes> bare = {
      {},
      Bytes(15, 'A'),
      Bytes{0, 0, 0, 0, 'V', 'E', 'L', 'L', 'O', 'R', 'A', 'N', '.', 'S', 'I', 'G'},
      Bytes{0xff, 0xff, 0xff, 0xff, 'V', 'E', 'L', 'L', 'O', 'R', 'A', 'N', '.', 'S', 'I', 'G'},
      Bytes{16, 0, 0, 0, 'V', 'E', 'L', 'L', 'O', 'R', 'A', 'N', '.', 'S', 'I', 'G'},
      Bytes(1040, 0xff),
  };
  // Each input is empty, too short for a 16-byte trailer, a bare trailer whose body length is 0,
  // 2^32 - 1 or 16 with no body, or 1040 bytes of 0xff.
  for (const auto& bytes : bare) {
    EXPECT_EQ(SignatureBlock::parse(bytes), std::nullopt);
    EXPECT_EQ(verify(bytes), std::nullopt);
  }
}

// Flips the lowest and the highest bit of every block byte, trailer included.
TEST_F(SignatureBlockTests, EveryChangedBitOrTruncationOfTheBlockIsUnsigned) {
  const Bytes image = signedImage(block_.serialized());
  for (std::size_t at = content_.size(); at < image.size(); ++at) {
    for (const std::uint8_t mask : {0x01, 0x80}) {
      Bytes changed = image;
      changed[at] ^= mask;
      ASSERT_EQ(verify(changed), std::nullopt) << "byte " << at << " mask " << int(mask);
    }
  }
  // Every prefix shorter than the image fails, including those that cut into the content.
  for (std::size_t size = 0; size < image.size(); ++size) {
    ASSERT_EQ(verify(Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(size))),
              std::nullopt)
        << "size " << size;
  }
}

TEST_F(SignatureBlockTests, RandomBlocksNeverParseIntoAValidSignature) {
  // A fixed seed makes every run try the same blocks, so a failing round can be reproduced.
  std::mt19937 random(20240611);
  const Bytes valid = block_.serialized();
  for (int round = 0; round < 20000; ++round) {
    Bytes block;
    // Even rounds give random bytes up to the body limit under a trailer whose length is right
    // when round % 4 == 0 and random otherwise; odd rounds overwrite one to four bytes of the
    // valid block.
    if (round % 2 == 0) {
      // Random bytes under a well-formed trailer.
      block.resize(random() % (SignatureBlock::maxBodySize + 1));
      for (auto& byte : block) byte = static_cast<std::uint8_t>(random());
      appendLittleEndian(block, round % 4 == 0 ? block.size() : random(), 4);
      const std::string marker = "VELLORAN.SIG";
      block.insert(block.end(), marker.begin(), marker.end());
    } else {
      // The valid block with a few bytes overwritten, the trailer included.
      block = valid;
      for (int count = 1 + static_cast<int>(random() % 4); count > 0; --count) {
        block[random() % block.size()] = static_cast<std::uint8_t>(random());
      }
      // Random writes can restore the original bytes; an unchanged block would rightly verify.
      if (block == valid) continue;
    }
    if (const auto parsed = SignatureBlock::parse(block)) {
      // Anything that still parses round-trips exactly.
      EXPECT_EQ(parsed->serialized(), block);
    }
    ASSERT_EQ(verify(signedImage(block)), std::nullopt) << "round " << round;
  }
}

// Hashing the content is the one costly step of a check. Whatever the block alone can refuse (a
// file too large, another signer) is refused after reading the block and nothing of the content.
TEST_F(SignatureBlockTests, AnExpectationTheBlockFailsIsRefusedWithoutReadingTheContent) {
  const Bytes image = signedImage(block_.serialized());
  // The trailer is read first, then the whole block.
  const std::uint64_t blockReads = image.size() - content_.size() + SignatureBlock::trailerSize;
  const std::uint64_t allReads = content_.size() + blockReads;
  const SigningInformation signer{"org.example.tool", "TEAMA"};
  using Expectation = CodeSignature::Expectation;
  const struct {
    const char* name;
    Expectation expectation;
    bool accepted;
    std::uint64_t mostRead;
  } cases[] = {
      {"the signer, within the size", Expectation{signer, image.size()}, true, allReads},
      {"no demands", Expectation{}, true, allReads},
      {"another identifier", Expectation{SigningInformation{"org.example.other", "TEAMA"}}, false,
       blockReads},
      {"another team", Expectation{SigningInformation{"org.example.tool", "TEAMB"}}, false,
       blockReads},
      {"one byte too large", Expectation{signer, image.size() - 1}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t read = 0;
    const auto reader = CodeSignature::reader(image);
    // Wraps the real reader and counts every requested byte, whatever the offset.
    const auto counting = [&](std::uint64_t offset, std::span<std::uint8_t> buffer) {
      read += buffer.size();
      return reader(offset, buffer);
    };
    const auto information =
        CodeSignature::verify(image.size(), counting, *TrustAnchor::current(), c.expectation);
    EXPECT_EQ(information.has_value(), c.accepted);
    EXPECT_LE(read, c.mostRead);
  }
}

}  // namespace
}  // namespace velloran
