/*
 * Signs and checks files whose content is followed by a SignatureBlock. layout() reads the trailer
 * at the file's end to split content from block. certifiedLayout refuses whatever the block alone
 * can refuse (size, expected signer, certificate team and issuer). Only after that does verify
 * hash the content with contentDigest and check the signature against the certificate's key. sign
 * hashes the same input and signs it with the team key; signFile copies the content before any old
 * block, appends the new block and renames the copy over the original.
 */
#include "Platform/Security/CodeSignature.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "Platform/Security/Bytes.hpp"
#include "Platform/Security/CodeSigningError.hpp"
#include "Platform/Security/FileDescriptor.hpp"
#include "Platform/Security/SecretKey.hpp"
#include "Platform/Security/Sodium.hpp"
#include "Platform/Security/TeamCertificate.hpp"

namespace velloran {

namespace {

// The explicit length of 26 makes the trailing NUL part of the hashed prefix; a view built from
// the literal alone would stop before it.
constexpr std::string_view kDigestPrefix{"Velloran code signature 1\0", 26};
// Hashing and copying reuse one 64 KiB buffer, so memory use does not grow with file size.
constexpr std::size_t kChunkSize = 64 * 1024;

using Digest = std::array<std::uint8_t, crypto_hash_sha512_BYTES>;

// The hash covers the prefix, a 1-byte identifier length, the identifier, a 1-byte team length,
// the team, an 8-byte little-endian content size, then the content. The signature therefore covers
// who signed and how many bytes were signed, not only the bytes themselves.
std::optional<Digest> contentDigest(const std::string& identifier, const std::string& team,
                                    std::uint64_t contentSize, const ReadAt& read) {
  // None here makes verify fail and sign throw, the same as an unreadable file.
  if (!sodiumIsReady()) return std::nullopt;
  bytes::Writer header;
  header.append(kDigestPrefix);
  header.littleEndian(identifier.size(), 1);
  header.append(identifier);
  header.littleEndian(team.size(), 1);
  header.append(team);
  // With identifier "abc", team "T1" and content of any size, the header is 26+1+3+1+2+8 = 41
  // bytes.
  header.littleEndian(contentSize, 8);

  crypto_hash_sha512_state state;
  ::crypto_hash_sha512_init(&state);
  ::crypto_hash_sha512_update(&state, header.bytes().data(), header.bytes().size());
  std::vector<std::uint8_t> chunk(kChunkSize);
  for (std::uint64_t offset = 0; offset < contentSize;) {
    // Each step reads min(64 KiB, what remains): 100,000 bytes are read as 65,536 and then 34,464.
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, contentSize - offset));
    if (!read(offset, std::span(chunk).first(count))) return std::nullopt;
    ::crypto_hash_sha512_update(&state, chunk.data(), count);
    offset += count;
  }
  Digest digest{};
  ::crypto_hash_sha512_final(&state, digest.data());
  return digest;
}

// Throws a message of the form "what path: reason" built from errno; it never returns.
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
  throw CodeSigningError(what + " " + path.string() + ": " + std::strerror(error));
}

bool writeAll(int descriptor, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
    // EINTR is retried. A write of zero bytes is reported as EIO, so the caller's errno means
    // something.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      if (count == 0) errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(count));
  }
  return true;
}

}  // namespace

std::optional<CodeSignature::Layout> CodeSignature::layout(std::uint64_t fileSize,
                                                           const ReadAt& read) {
  // A file shorter than the trailer cannot carry a block, so all of it is content and it counts as
  // unsigned.
  if (fileSize < SignatureBlock::trailerSize) return Layout{fileSize, std::nullopt};
  std::array<std::uint8_t, SignatureBlock::trailerSize> trailer{};
  if (!read(fileSize - trailer.size(), trailer)) return std::nullopt;
  if (!SignatureBlock::hasMarker(trailer)) return Layout{fileSize, std::nullopt};
  const auto blockSize = SignatureBlock::blockSize(trailer);
  // A block size larger than the file means the trailer is damaged; that is refused rather than
  // treated as unsigned.
  if (!blockSize || *blockSize > fileSize) return std::nullopt;
  std::vector<std::uint8_t> blockBytes(*blockSize);
  if (!read(fileSize - *blockSize, blockBytes)) return std::nullopt;
  auto block = SignatureBlock::parse(blockBytes);
  if (!block) return std::nullopt;
  // The content is everything before the block: a 10,000-byte file with a 300-byte block has 9,700
  // content bytes.
  return Layout{fileSize - *blockSize, std::move(block)};
}

std::optional<SigningInformation> CodeSignature::verify(std::uint64_t fileSize, const ReadAt& read,
                                                        const PublicKey& anchor) {
  // An empty Expectation accepts any signer and any file size.
  return verify(fileSize, read, anchor, Expectation{});
}

namespace {

// The layout of a file whose block meets the expectation and whose certificate the anchor
// issued for the block's team; its content is not read.
std::optional<CodeSignature::Layout> certifiedLayout(
    std::uint64_t fileSize, const ReadAt& read, const PublicKey& anchor,
    const CodeSignature::Expectation& expectation) {
  // This check is made before a single byte is read.
  if (fileSize > expectation.maximumFileSize) return std::nullopt;
  auto split = CodeSignature::layout(fileSize, read);
  // Unsigned files stop here, and so does content over 1 GiB, before any hashing.
  if (!split || !split->block || split->contentSize > CodeSignature::maxContentSize) {
    return std::nullopt;
  }
  const SignatureBlock& block = *split->block;
  // An expected signer must match in both identifier and team.
  if (expectation.signer && (block.identifier != expectation.signer->identifier ||
                             block.teamIdentifier != expectation.signer->teamIdentifier)) {
    return std::nullopt;
  }
  // The certificate must be for the team the block names and issued by the anchor, so one team's
  // certificate cannot vouch for a block claiming another team.
  if (block.certificate.teamIdentifier != block.teamIdentifier ||
      !block.certificate.isIssuedBy(anchor)) {
    return std::nullopt;
  }
  return split;
}

}  // namespace

std::optional<SigningInformation> CodeSignature::certifiedSigner(std::uint64_t fileSize,
                                                                 const ReadAt& read,
                                                                 const PublicKey& anchor) {
  // Runs with an empty Expectation; the content is never hashed here.
  const auto split = certifiedLayout(fileSize, read, anchor, Expectation{});
  if (!split) return std::nullopt;
  return SigningInformation{split->block->identifier, split->block->teamIdentifier};
}

std::optional<SigningInformation> CodeSignature::verify(std::uint64_t fileSize, const ReadAt& read,
                                                        const PublicKey& anchor,
                                                        const Expectation& expectation) {
  const auto split = certifiedLayout(fileSize, read, anchor, expectation);
  if (!split) return std::nullopt;
  const SignatureBlock& block = *split->block;
  // The digest is recomputed from the block's identifier and team and the content as it reads now,
  // so any changed byte changes it.
  const auto digest =
      contentDigest(block.identifier, block.teamIdentifier, split->contentSize, read);
  // The key checked here is the certificate's key, which certifiedLayout already tied to the
  // anchor.
  if (!digest || !block.certificate.publicKey.isValidSignature(*digest, block.signature)) {
    return std::nullopt;
  }
  return SigningInformation{block.identifier, block.teamIdentifier};
}

SignatureBlock CodeSignature::sign(std::uint64_t contentSize, const ReadAt& read,
                                   const std::string& identifier, const SecretKey& teamKey,
                                   const TeamCertificate& certificate) {
  // Checks run in this order: identifier, team, key against certificate, size. Only then is the
  // content read, so bad arguments cost no I/O.
  if (!SigningInformation::isValidIdentifier(identifier)) {
    throw CodeSigningError("\"" + identifier + "\" is not a valid signing identifier");
  }
  if (!SigningInformation::isValidTeamIdentifier(certificate.teamIdentifier)) {
    throw CodeSigningError("The certificate's team identifier is not a valid one");
  }
  if (teamKey.publicKey() != certificate.publicKey) {
    throw CodeSigningError("The secret key doesn't belong to the certificate of team " +
                           certificate.teamIdentifier);
  }
  if (contentSize > maxContentSize) throw CodeSigningError("The file is too large to sign");
  const auto digest = contentDigest(identifier, certificate.teamIdentifier, contentSize, read);
  if (!digest) throw CodeSigningError("The file can't be read");
  return SignatureBlock{identifier, certificate.teamIdentifier, certificate, teamKey.sign(*digest)};
}

void CodeSignature::signFile(const std::filesystem::path& givenPath, const std::string& identifier,
                             const SecretKey& teamKey, const TeamCertificate& certificate) {
  // A link is followed, so the file it names is signed and the link stays a link.
  std::error_code resolving;
  // If the path cannot be resolved, the given path is used as is, and open reports any error.
  auto path = std::filesystem::canonical(givenPath, resolving);
  if (resolving) path = givenPath;
  // O_NOCTTY stops a terminal device from becoming the controlling terminal before the
  // regular-file check rejects it.
  FileDescriptor original(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!original.isValid()) fail("Can't open", path, errno);
  struct stat status {};
  if (::fstat(original.get(), &status) != 0) fail("Can't read", path, errno);
  if (!S_ISREG(status.st_mode)) throw CodeSigningError(path.string() + " is not a regular file");
  const auto read = reader(original.get());
  // Only the content before any existing block is copied, so signing again replaces the old block
  // instead of signing it.
  const auto split = layout(static_cast<std::uint64_t>(status.st_size), read);
  if (!split) {
    throw CodeSigningError(path.string() + " ends with a damaged signature; rebuild it first");
  }
  const SignatureBlock block = sign(split->contentSize, read, identifier, teamKey, certificate);

  // The signed file is written next to the original and renamed over it, so a reader (or a
  // running copy of the program) never sees a half-written file.
  std::string temporary =
      (path.parent_path() / ("." + path.filename().string() + ".signing-XXXXXX")).string();
  // mkostemp fills in the XXXXXX and creates the file exclusively; the leading dot keeps it hidden
  // in the same folder, so the rename stays on one filesystem.
  FileDescriptor copy(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!copy.isValid()) fail("Can't create a file next to", path, errno);
  // Closes and unlinks the temporary file before throwing, so a failure leaves the original
  // untouched and no copy behind.
  const auto discard = [&](const std::string& what, int error) {
    copy.reset();
    ::unlink(temporary.c_str());
    fail(what, path, error);
  };
  std::vector<std::uint8_t> chunk(kChunkSize);
  for (std::uint64_t offset = 0; offset < split->contentSize;) {
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunkSize, split->contentSize - offset));
    // A failed ReadAt does not set errno reliably, so EIO is reported instead.
    if (!read(offset, std::span(chunk).first(count))) discard("Can't read", EIO);
    if (!writeAll(copy.get(), std::span(chunk).first(count))) discard("Can't write", errno);
    offset += count;
  }
  if (!writeAll(copy.get(), block.serialized())) discard("Can't write", errno);
  // Carries over the permission bits, including setuid, setgid and sticky, but not the owner.
  if (::fchmod(copy.get(), status.st_mode & 07777) != 0) discard("Can't set the mode of", errno);
  // Flushes the data before the rename, so the name never points at a file whose content is not
  // yet on disk.
  if (::fsync(copy.get()) != 0) discard("Can't write", errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) discard("Can't replace", errno);
}

// The descriptor is captured by value and not owned; it must stay open while the reader is used.
ReadAt CodeSignature::reader(int descriptor) {
  return [descriptor](std::uint64_t offset, std::span<std::uint8_t> buffer) {
    while (!buffer.empty()) {
      // Offsets beyond off_t's range are refused rather than wrapped by the cast.
      if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
      const ssize_t count =
          ::pread(descriptor, buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (count < 0 && errno == EINTR) continue;
      // Zero means end of file before the buffer was filled, so the read fails.
      if (count <= 0) return false;
      buffer = buffer.subspan(static_cast<std::size_t>(count));
      offset += static_cast<std::uint64_t>(count);
    }
    return true;
  };
}

ReadAt CodeSignature::reader(std::span<const std::uint8_t> bytes) {
  return [bytes](std::uint64_t offset, std::span<std::uint8_t> buffer) {
    // Compares against what remains, so offset plus size cannot overflow: with 10 bytes, offset 8
    // and a 3-byte buffer fails because 3 > 2.
    if (offset > bytes.size() || buffer.size() > bytes.size() - offset) return false;
    std::ranges::copy(bytes.subspan(static_cast<std::size_t>(offset), buffer.size()),
                      buffer.begin());
    return true;
  };
}

}  // namespace velloran
