/*
 * Parses an RSS update feed into UpdateItems, compares version texts and picks the item to offer.
 * parse reads the XML with QXmlStreamReader, refusing a document type and requiring an
 * unnamespaced rss root with a channel. Each item's enclosure is checked for an address, a length,
 * a signature and an acceptable scheme. compareVersions splits texts into runs of digits and runs
 * of other characters, with '.' and '-' as separators. UpdateChoice::choose uses compareVersions
 * to find the newest item the running system can take and, when there is none, the reason.
 */
#include "Platform/UpdateFramework/UpdateFeed.hpp"

#include <QString>
#include <QXmlStreamReader>
#include <algorithm>
#include <cctype>
#include <charconv>

#include "Platform/UpdateFramework/Fetch.hpp"

namespace velloran {

namespace {

bool isSeparator(char c) {
  return c == '.' || c == '-';
}
bool isDigit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// The next part of a version text at `position`: a run of digits or a run of other characters.
std::string_view nextPart(std::string_view text, std::size_t& position) {
  while (position < text.size() && isSeparator(text[position])) ++position;
  // The part starts after any separators; at the end of the text it is empty.
  const std::size_t start = position;
  if (position < text.size()) {
    // The first character sets the part's kind, and the run stops at a separator or a change of
    // kind: "1.0rc2" yields 1, 0, rc, 2.
    const bool digits = isDigit(text[position]);
    while (position < text.size() && !isSeparator(text[position]) &&
           isDigit(text[position]) == digits) {
      ++position;
    }
  }
  return text.substr(start, position - start);
}

std::strong_ordering compareParts(std::string_view lhs, std::string_view rhs) {
  const bool lhsNumber = !lhs.empty() && isDigit(lhs.front());
  const bool rhsNumber = !rhs.empty() && isDigit(rhs.front());
  if (lhsNumber && rhsNumber) {
    // Numbers of any length: drop leading zeros, then the longer is larger.
    lhs.remove_prefix(std::min(lhs.find_first_not_of('0'), lhs.size()));
    rhs.remove_prefix(std::min(rhs.find_first_not_of('0'), rhs.size()));
    // For example, "007" and "10" become "7" and "10"; the shorter one is smaller.
    if (lhs.size() != rhs.size()) return lhs.size() <=> rhs.size();
    // Digit strings of equal length without leading zeros order the same byte by byte as by value.
    return lhs.compare(rhs) <=> 0;
  }
  // A number sorts after text ("1.0-beta" < "1.0.1").
  if (lhsNumber != rhsNumber) return lhsNumber <=> rhsNumber;
  // Text parts compare byte by byte, so case matters: "Beta" sorts before "alpha".
  return lhs.compare(rhs) <=> 0;
}

UpdateError malformed(const std::string& why) {
  return UpdateError::make(UpdateError::feedMalformed, "The update feed is damaged: " + why + ".");
}

std::string text(const QStringView view) {
  return QString(view.toString()).toStdString();
}

std::optional<std::uint64_t> parseLength(const std::string& value) {
  std::uint64_t length = 0;
  const auto* end = value.data() + value.size();
  const auto [rest, status] = std::from_chars(value.data(), end, length);
  // The length is refused when its text is empty, has a sign or trailing characters such as
  // "12kb", or overflows 64 bits.
  if (status != std::errc() || rest != end || value.empty()) return std::nullopt;
  return length;
}

}  // namespace

std::strong_ordering compareVersions(std::string_view lhs, std::string_view rhs) {
  std::size_t lhsPosition = 0;
  std::size_t rhsPosition = 0;
  for (;;) {
    const auto lhsPart = nextPart(lhs, lhsPosition);
    const auto rhsPart = nextPart(rhs, rhsPosition);
    // The text that still has parts is greater, so "1.0" < "1.0.1" and "1.0" < "1.0-beta", while
    // "1.0", "1-0" and "1.0." are equal.
    if (lhsPart.empty() || rhsPart.empty()) return !lhsPart.empty() <=> !rhsPart.empty();
    if (const auto order = compareParts(lhsPart, rhsPart); order != 0) return order;
  }
}

std::variant<std::vector<UpdateItem>, UpdateError> UpdateFeed::parse(std::string_view document,
                                                                     std::string_view feedURL) {
  // The size is checked before any parsing.
  if (document.size() > maxSize) return malformed("it is larger than 1 MiB");
  QXmlStreamReader reader(
      QByteArray::fromRawData(document.data(), static_cast<qsizetype>(document.size())));
  const QString ours = QString::fromUtf8(xmlNamespace.data(), xmlNamespace.size());
  std::vector<UpdateItem> items;
  bool sawChannel = false;

  // A feed has no business declaring a document type: refusing one keeps entity expansion out.
  while (!reader.atEnd() && reader.readNext() != QXmlStreamReader::StartElement) {
    // Skips the prolog, such as the XML declaration, comments and whitespace, up to the first
    // start element.
    if (reader.tokenType() == QXmlStreamReader::DTD) {
      return malformed("it declares a document type");
    }
  }
  if (reader.tokenType() != QXmlStreamReader::StartElement || reader.name() != u"rss" ||
      !reader.namespaceUri().isEmpty()) {
    // A reader error here means the bytes are not well-formed XML, rather than XML with the wrong
    // root.
    if (reader.hasError()) return malformed(reader.errorString().toStdString());
    return malformed("it is not an RSS document");
  }
  // Other children of rss are skipped, and every channel found is read.
  while (reader.readNextStartElement()) {
    if (reader.name() != u"channel" || !reader.namespaceUri().isEmpty()) {
      reader.skipCurrentElement();
      continue;
    }
    sawChannel = true;
    while (reader.readNextStartElement()) {
      if (reader.name() != u"item" || !reader.namespaceUri().isEmpty()) {
        reader.skipCurrentElement();
        continue;
      }
      UpdateItem item;
      bool hasEnclosure = false;
      bool hasDisplayVersion = false;
      while (reader.readNextStartElement()) {
        // Elements in any other namespace fall through to be skipped.
        const bool plain = reader.namespaceUri().isEmpty();
        const bool framework = reader.namespaceUri() == ours;
        const auto name = reader.name();
        if (plain && name == u"enclosure") {
          const auto attributes = reader.attributes();
          item.enclosure.url = text(attributes.value(QStringLiteral("url")));
          const auto length = parseLength(text(attributes.value(QStringLiteral("length"))));
          // The signature attribute counts only in the framework's namespace.
          item.enclosure.signature = text(attributes.value(ours, QStringLiteral("signature")));
          if (item.enclosure.url.empty() || !length || item.enclosure.signature.empty()) {
            return malformed("an enclosure lacks its address, length or signature");
          }
          // An archive comes from a server: a local file may be a pipe that holds the download
          // for good. The archive's signature would still hold, but what came over https stays
          // on it.
          const auto archiveScheme = Fetch::scheme(item.enclosure.url);
          if (archiveScheme != "https" && archiveScheme != "http") {
            return malformed("it names an archive that is not on https or http");
          }
          // A feed fetched over https may not send the download over plain http.
          if (Fetch::scheme(feedURL) == "https" && archiveScheme != "https") {
            return malformed("it came over https but names an archive that does not");
          }
          item.enclosure.length = *length;
          hasEnclosure = true;
          reader.skipCurrentElement();
        } else if (plain && name == u"title") {
          // IncludeChildElements keeps the text of nested elements but drops their tags.
          item.title = reader.readElementText(QXmlStreamReader::IncludeChildElements).toStdString();
        } else if (plain && name == u"description") {
          item.releaseNotes =
              reader.readElementText(QXmlStreamReader::IncludeChildElements).toStdString();
        } else if (framework && name == u"version") {
          // By default, readElementText raises an error on a child element, and that error ends
          // the parse below.
          item.version = reader.readElementText().trimmed().toStdString();
        } else if (framework && name == u"shortVersionString") {
          item.displayVersion = reader.readElementText().trimmed().toStdString();
          // A blank display version counts as absent, and the version is used in its place.
          hasDisplayVersion = !item.displayVersion.empty();
        } else if (framework && name == u"minimumSystemVersion") {
          item.minimumSystemVersion = reader.readElementText().trimmed().toStdString();
        } else if (framework && name == u"releaseNotesLink") {
          item.releaseNotesURL = reader.readElementText().trimmed().toStdString();
        } else {
          reader.skipCurrentElement();
        }
      }
      // Leaving the loop on an error lets the check after it report the reader's message.
      if (reader.hasError()) break;
      if (item.version.empty()) return malformed("an item has no version");
      if (!hasEnclosure) return malformed("an item has no enclosure");
      if (!hasDisplayVersion) item.displayVersion = item.version;
      items.push_back(std::move(item));
    }
  }
  if (!reader.hasError()) {
    // Whatever follows the root element must still be well formed.
    while (!reader.atEnd()) reader.readNext();
  }
  if (reader.hasError()) return malformed(reader.errorString().toStdString());
  // A channel with no items is accepted and yields an empty list.
  if (!sawChannel) return malformed("it has no channel");
  return items;
}

UpdateChoice UpdateChoice::choose(const std::vector<UpdateItem>& items,
                                  std::string_view runningBuild, std::string_view systemVersion,
                                  const std::optional<std::string>& skippedBuild,
                                  bool honourSkipped) {
  UpdateChoice choice;
  bool newerExists = false;
  for (const auto& item : items) {
    // latest is the newest item whatever its system requirement; of equal versions, the first one
    // seen is kept.
    if (!choice.latest || compareVersions(item.version, choice.latest->version) > 0) {
      choice.latest = item;
    }
    if (compareVersions(item.version, runningBuild) <= 0) continue;
    newerExists = true;
    // An item that needs a newer system still counts as newer, which is what the systemIsTooOld
    // case reports.
    if (item.minimumSystemVersion &&
        compareVersions(systemVersion, *item.minimumSystemVersion) < 0) {
      continue;
    }
    if (!choice.item || compareVersions(item.version, choice.item->version) > 0) {
      choice.item = item;
    }
  }
  if (choice.item) {
    // Skipping covers everything up to the skipped version. For example, with 2.0 skipped, a best
    // item of 1.9 is also withheld.
    if (honourSkipped && skippedBuild &&
        compareVersions(choice.item->version, *skippedBuild) <= 0) {
      choice.item.reset();
      choice.reason = NoUpdateFoundReason::skippedVersion;
    }
  } else if (!choice.latest) {
    choice.reason = NoUpdateFoundReason::unknown;
  } else if (newerExists) {
    choice.reason = NoUpdateFoundReason::systemIsTooOld;
  } else if (compareVersions(choice.latest->version, runningBuild) == 0) {
    choice.reason = NoUpdateFoundReason::onLatestVersion;
  } else {
    choice.reason = NoUpdateFoundReason::onNewerThanLatestVersion;
  }
  return choice;
}

}  // namespace velloran
