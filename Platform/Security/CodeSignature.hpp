#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "Platform/Security/PublicKey.hpp"
#include "Platform/Security/SignatureBlock.hpp"
#include "Platform/Security/SigningInformation.hpp"

namespace velloran {

class SecretKey;
struct TeamCertificate;

// Fills the buffer with the bytes at `offset`; false when they can't all be read.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> buffer)>;

// Signing a file's content and checking it. The signature lives in a block after the content
// (see SignatureBlock).
class CodeSignature {
 public:
  CodeSignature() = delete;

  // Larger content is never hashed, so a peer can't make a check last arbitrarily long.
  static constexpr std::uint64_t maxContentSize = std::uint64_t{1} << 30;

  struct Layout {
    std::uint64_t contentSize = 0;
    // None for an unsigned file.
    std::optional<SignatureBlock> block;
  };
  // How a file of `fileSize` bytes splits into content and block. None when the file ends with
  // the block marker but not with a well-formed block, or when its end can't be read.
  static std::optional<Layout> layout(std::uint64_t fileSize, const ReadAt& read);

  // What a caller demands of a file before its content is worth reading: hashing is the one
  // costly step of a check, so everything the block alone can refuse is refused first.
  struct Expectation {
    // The only signer accepted; none accepts any.
    std::optional<SigningInformation> signer;
    // Larger files are refused without reading a byte.
    std::uint64_t maximumFileSize = std::numeric_limits<std::uint64_t>::max();
  };

  // The signing information of a file whose block is well formed, whose certificate `anchor`
  // issued for the block's team, and whose signature matches the content as it reads now; none
  // for every other file, and for one that doesn't meet `expectation`. Only the block is read
  // before the expectation, the size limits and the certificate have been checked.
  static std::optional<SigningInformation> verify(std::uint64_t fileSize, const ReadAt& read,
                                                  const PublicKey& anchor,
                                                  const Expectation& expectation);
  static std::optional<SigningInformation> verify(std::uint64_t fileSize, const ReadAt& read,
                                                  const PublicKey& anchor);
  // Who a file's block says signed it, when the block is well formed and `anchor` issued its
  // certificate for the block's team; the content is not read, so nothing is known yet of
  // whether the signature matches it. Only verify() says that.
  static std::optional<SigningInformation> certifiedSigner(std::uint64_t fileSize,
                                                           const ReadAt& read,
                                                           const PublicKey& anchor);

  // A block that signs the first `contentSize` bytes as `identifier` of the certificate's team.
  // Throws CodeSigningError for an invalid identifier, a key that isn't the certificate's, or
  // content that can't be read.
  static SignatureBlock sign(std::uint64_t contentSize, const ReadAt& read,
                             const std::string& identifier, const SecretKey& teamKey,
                             const TeamCertificate& certificate);

  // Signs an executable in place: the file is replaced, atomically and with its mode kept, by its
  // content (without any earlier block) followed by a new block. Throws CodeSigningError.
  static void signFile(const std::filesystem::path& path, const std::string& identifier,
                       const SecretKey& teamKey, const TeamCertificate& certificate);

  static ReadAt reader(int descriptor);
  // The span must outlive the reader.
  static ReadAt reader(std::span<const std::uint8_t> bytes);
};

}  // namespace velloran
