/*
 * Writes and reads the signature block that ends a signed file. A reader passes the file's last
 * trailerSize bytes to blockSize to learn how long the block is, then hands exactly that many
 * bytes to parse. parse checks the trailer again, reads each body field in order and refuses any
 * leftovers; it checks names and the certificate's team but no signature.
 */
#include "Platform/Security/SignatureBlock.hpp"

#include <algorithm>
#include <string_view>

#include "Platform/Security/Bytes.hpp"
#include "Platform/Security/SigningInformation.hpp"

namespace velloran {

namespace {

constexpr std::string_view kMarker = "VELLORAN.SIG";
constexpr std::uint64_t kFormat = 1;
// The trailer is a u32 body length followed by the marker, so its fixed size must be their sum.
static_assert(4 + kMarker.size() == SignatureBlock::trailerSize);

}  // namespace

std::vector<std::uint8_t> SignatureBlock::serialized() const {
  const auto certificateBytes = certificate.serialized();
  bytes::Writer out;
  out.littleEndian(kFormat, 1);
  out.littleEndian(identifier.size(), 1);
  out.append(identifier);
  out.littleEndian(teamIdentifier.size(), 1);
  out.append(teamIdentifier);
  out.littleEndian(certificateBytes.size(), 2);
  out.append(certificateBytes);
  out.append(signature);
  // The length is taken before the trailer is appended, so it counts the format byte through the
  // signature and never the trailer itself.
  const std::size_t bodySize = out.bytes().size();
  out.littleEndian(bodySize, 4);
  out.append(kMarker);
  return std::move(out.bytes());
}

bool SignatureBlock::hasMarker(std::span<const std::uint8_t> trailer) {
  return trailer.size() == trailerSize && std::ranges::equal(trailer.subspan(4), kMarker);
}

std::optional<std::size_t> SignatureBlock::blockSize(std::span<const std::uint8_t> trailer) {
  if (!hasMarker(trailer)) return std::nullopt;
  const auto bodySize = bytes::Reader(trailer).littleEndian(4);
  // A zero or oversized length is refused; for a 200-byte body the whole block is 200 + 16 = 216
  // bytes.
  if (!bodySize || *bodySize == 0 || *bodySize > maxBodySize) return std::nullopt;
  return static_cast<std::size_t>(*bodySize) + trailerSize;
}

std::optional<SignatureBlock> SignatureBlock::parse(std::span<const std::uint8_t> block) {
  if (block.size() < trailerSize) return std::nullopt;
  const auto size = blockSize(block.last(trailerSize));
  // The announced size must equal the span's size exactly, so a caller must pass the block alone,
  // not the whole file.
  if (!size || *size != block.size()) return std::nullopt;

  bytes::Reader in(block.first(block.size() - trailerSize));
  if (in.littleEndian(1) != kFormat) return std::nullopt;
  SignatureBlock result;
  const auto identifierLength = in.littleEndian(1);
  if (!identifierLength) return std::nullopt;
  auto identifier = in.string(*identifierLength);
  if (!identifier || !SigningInformation::isValidIdentifier(*identifier)) return std::nullopt;
  const auto teamLength = in.littleEndian(1);
  if (!teamLength) return std::nullopt;
  auto team = in.string(*teamLength);
  if (!team || !SigningInformation::isValidTeamIdentifier(*team)) return std::nullopt;
  const auto certificateLength = in.littleEndian(2);
  if (!certificateLength) return std::nullopt;
  const auto certificateBytes = in.take(*certificateLength);
  if (!certificateBytes) return std::nullopt;
  auto certificate = TeamCertificate::parse(*certificateBytes);
  // The certificate must name the team the block claims; its anchor signature is not checked here.
  if (!certificate || certificate->teamIdentifier != *team) return std::nullopt;
  const auto signature = in.take(std::tuple_size_v<SignatureBytes>);
  // The fixed-size signature must end the body exactly; any byte after it makes the block ill
  // formed.
  if (!signature || !in.atEnd()) return std::nullopt;

  result.identifier = std::move(*identifier);
  result.teamIdentifier = std::move(*team);
  result.certificate = std::move(*certificate);
  std::ranges::copy(*signature, result.signature.begin());
  return result;
}

}  // namespace velloran
