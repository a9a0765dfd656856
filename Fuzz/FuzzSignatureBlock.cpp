// Reads the input as an executable, the way a peer check reads another process's file: finding
// its layout and signature block and verifying it must never fault, and a block that parses must
// serialize to exactly the bytes it was read from. The input's content is then signed for real
// with keys of this run: that must verify as its signer, and no longer once one byte, chosen by
// the input, is changed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "Platform/Security/CodeSignature.hpp"
#include "Platform/Security/SecretKey.hpp"
#include "Platform/Security/TeamCertificate.hpp"

namespace {

using velloran::CodeSignature;
using velloran::SigningInformation;

struct Keys {
  velloran::SecretKey anchor = velloran::SecretKey::generate();
  velloran::SecretKey team = velloran::SecretKey::generate();
  velloran::TeamCertificate certificate =
      velloran::TeamCertificate::issue("FUZZTEAM", team.publicKey(), anchor);
};

const Keys& keys() {
  static const Keys made;
  return made;
}

const SigningInformation kSigner{"org.velloran.fuzz", "FUZZTEAM"};

// Signing hashes the whole content; larger inputs only take the reading paths.
constexpr std::size_t kLargestSigned = 4 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> image(data, size);
  const auto read = CodeSignature::reader(image);
  const auto& anchor = keys().anchor.publicKey();

  const auto layout = CodeSignature::layout(size, read);
  if (layout && layout->block &&
      !std::ranges::equal(layout->block->serialized(), image.subspan(layout->contentSize))) {
    std::abort();
  }
  // Nothing in the input was signed with this run's keys.
  if (CodeSignature::verify(size, read, anchor)) std::abort();
  if (CodeSignature::verify(size, read, anchor, {kSigner, size / 2})) std::abort();

  if (!layout || size > kLargestSigned) return 0;
  const auto block = CodeSignature::sign(layout->contentSize, read, kSigner.identifier, keys().team,
                                         keys().certificate);
  std::vector<std::uint8_t> signedImage(image.begin(), image.begin() + layout->contentSize);
  const auto blockBytes = block.serialized();
  signedImage.insert(signedImage.end(), blockBytes.begin(), blockBytes.end());
  const auto signedRead = CodeSignature::reader(signedImage);
  if (CodeSignature::verify(signedImage.size(), signedRead, anchor) != kSigner) std::abort();
  if (CodeSignature::verify(signedImage.size(), signedRead, anchor,
                            {SigningInformation{"org.velloran.other", "FUZZTEAM"}})) {
    std::abort();
  }

  if (size == 0) return 0;
  auto changed = signedImage;
  const std::size_t at = (std::size_t{data[0]} << 8 | data[size - 1]) % changed.size();
  changed[at] ^= static_cast<std::uint8_t>(1u << (data[0] % 8));
  if (CodeSignature::verify(changed.size(), CodeSignature::reader(changed), anchor)) std::abort();
  return 0;
}
