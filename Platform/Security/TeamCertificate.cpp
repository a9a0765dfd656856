/*
 * Issues, verifies, serializes and parses team certificates, and reads and writes them as files.
 * The anchor signs a message made of the signed prefix followed by the team and key, while the
 * serialized form puts the magic before the same team and key and appends the signature.
 * appendTeamAndKey writes that shared part for both, so the signed bytes and the stored bytes
 * can't drift apart. parse only rebuilds the fields; isIssuedBy is where a certificate is checked
 * against an anchor key.
 */
#include "Platform/Security/TeamCertificate.hpp"

#include <algorithm>
#include <string_view>

#include "Platform/Security/Bytes.hpp"
#include "Platform/Security/CodeSigningError.hpp"
#include "Platform/Security/KeyFile.hpp"
#include "Platform/Security/SecretKey.hpp"
#include "Platform/Security/SigningInformation.hpp"

namespace velloran {

namespace {

constexpr std::string_view kMagic = "VLRNCRT1";
// The zero byte ends the text, so no other message of ours can start the same way.
constexpr std::string_view kSignedPrefix{"Velloran team certificate 1\0", 28};

}  // namespace

TeamCertificate TeamCertificate::issue(std::string teamIdentifier, const PublicKey& teamKey,
                                       const SecretKey& anchor) {
  // The identifier is checked before signing, so no certificate is issued for a name that parse
  // and isIssuedBy would refuse.
  if (!SigningInformation::isValidTeamIdentifier(teamIdentifier)) {
    throw CodeSigningError("\"" + teamIdentifier + "\" is not a valid team identifier");
  }
  // The signature starts empty; signedMessage reads only the team and key, so it can be computed
  // before the signature is filled in.
  TeamCertificate certificate{std::move(teamIdentifier), teamKey, {}};
  certificate.anchorSignature = anchor.sign(certificate.signedMessage());
  return certificate;
}

namespace {

// The team and its key: what the anchor signs and the certificate file carries, after their own
// prefixes.
void appendTeamAndKey(bytes::Writer& out, const TeamCertificate& certificate) {
  // One length byte is enough because a valid team identifier is at most 64 characters.
  out.littleEndian(certificate.teamIdentifier.size(), 1);
  out.append(certificate.teamIdentifier);
  out.append(certificate.publicKey.bytes);
}

}  // namespace

std::vector<std::uint8_t> TeamCertificate::signedMessage() const {
  bytes::Writer message;
  message.append(kSignedPrefix);
  appendTeamAndKey(message, *this);
  return std::move(message.bytes());
}

bool TeamCertificate::isIssuedBy(const PublicKey& anchor) const {
  // The identifier is checked here as well, since a certificate built in memory need not have come
  // through issue or parse.
  return SigningInformation::isValidTeamIdentifier(teamIdentifier) &&
         anchor.isValidSignature(signedMessage(), anchorSignature);
}

std::vector<std::uint8_t> TeamCertificate::serialized() const {
  bytes::Writer out;
  out.append(kMagic);
  appendTeamAndKey(out, *this);
  out.append(anchorSignature);
  return std::move(out.bytes());
}

std::optional<TeamCertificate> TeamCertificate::parse(std::span<const std::uint8_t> bytes) {
  bytes::Reader in(bytes);
  const auto magic = in.take(kMagic.size());
  if (!magic || !std::ranges::equal(*magic, kMagic)) return std::nullopt;
  const auto teamLength = in.littleEndian(1);
  if (!teamLength) return std::nullopt;
  auto team = in.string(*teamLength);
  if (!team || !SigningInformation::isValidTeamIdentifier(*team)) return std::nullopt;
  // Key and signature have fixed sizes, so only the team identifier carries a length; any bytes
  // after the signature make the input ill formed.
  const auto key = in.take(PublicKey::size);
  const auto signature = in.take(std::tuple_size_v<SignatureBytes>);
  if (!key || !signature || !in.atEnd()) return std::nullopt;
  TeamCertificate certificate;
  certificate.teamIdentifier = std::move(*team);
  std::ranges::copy(*key, certificate.publicKey.bytes.begin());
  std::ranges::copy(*signature, certificate.anchorSignature.begin());
  return certificate;
}

TeamCertificate TeamCertificate::readFile(const std::filesystem::path& path) {
  // maxSerializedSize, 8 + 1 + 64 + 32 + 64 = 169 bytes, is the size with the longest valid team
  // identifier and is passed as the read limit.
  auto certificate = parse(keyfile::read(path, maxSerializedSize, false));
  if (!certificate) throw CodeSigningError(path.string() + " is not a team certificate");
  return std::move(*certificate);
}

void TeamCertificate::writeFile(const std::filesystem::path& path) const {
  // Mode 0644 lets others read the file; it holds only the team identifier, public key and
  // signature.
  keyfile::create(path, serialized(), 0644);
}

}  // namespace velloran
