#include "Platform/Foundation/StringsFile.hpp"

#include <cstdint>

namespace velloran {
namespace {

// Only a mark at the very start of the text is skipped.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr char32_t kReplacementCharacter = 0xFFFD;

// Chooses 1 to 4 bytes by the code point's range; callers pass values up to 0x10FFFF with
// surrogates already replaced.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The digit's value, or -1 for any other character, which ends a \U escape.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHighSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool isLowSurrogate(char32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<StringsTable> parse() {
    if (text_.starts_with(kByteOrderMark)) position_ = kByteOrderMark.size();
    StringsTable table;
    while (true) {
      if (!skipSpaceAndComments()) return std::nullopt;
      if (atEnd()) return table;
      auto key = quotedString();
      // A key must be followed by '=' or ';', so the text ending right after a key is an error.
      if (!key || !skipSpaceAndComments() || atEnd()) return std::nullopt;
      if (peek() == ';') {
        ++position_;
        // The short form maps the key to itself.
        table.insert_or_assign(*key, *key);
        continue;
      }
      if (peek() != '=') return std::nullopt;
      ++position_;
      if (!skipSpaceAndComments()) return std::nullopt;
      auto value = quotedString();
      if (!value || !skipSpaceAndComments() || atEnd() || peek() != ';') return std::nullopt;
      ++position_;
      table.insert_or_assign(std::move(*key), std::move(*value));
    }
  }

 private:
  bool atEnd() const { return position_ >= text_.size(); }
  // Callers check atEnd first; peek itself does no bounds check.
  char peek() const { return text_[position_]; }

  // False on an unterminated block comment.
  bool skipSpaceAndComments() {
    while (!atEnd()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++position_;
      } else if (text_.substr(position_).starts_with("//")) {
        const auto end = text_.find('\n', position_);
        // A line comment may run to the end of the text; only an unclosed block comment fails.
        position_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else if (text_.substr(position_).starts_with("/*")) {
        const auto end = text_.find("*/", position_ + 2);
        if (end == std::string_view::npos) return false;
        position_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  // One to four hexadecimal digits after "\U".
  std::optional<char32_t> unicodeUnit() {
    char32_t unit = 0;
    int digits = 0;
    // Stops at the first non-hex character or after four digits: "\U12345" reads 0x1234 and leaves
    // "5" as a plain character.
    while (digits < 4 && !atEnd() && hexDigit(peek()) >= 0) {
      unit = unit * 16 + static_cast<char32_t>(hexDigit(peek()));
      ++position_;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    return unit;
  }

  bool unicodeEscape(std::string& out) {
    const auto unit = unicodeUnit();
    if (!unit) return false;
    if (isHighSurrogate(*unit) && text_.substr(position_).starts_with("\\U")) {
      const size_t before = position_;
      position_ += 2;
      const auto low = unicodeUnit();
      if (low && isLowSurrogate(*low)) {
        // For "\UD83D\UDE00": 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        appendUTF8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
        return true;
      }
      // Not a pair: the lone high surrogate is replaced, the next escape read on its own.
      position_ = before;
    }
    // A lone low surrogate, or a high one without its pair, becomes U+FFFD.
    appendUTF8(out,
               isHighSurrogate(*unit) || isLowSurrogate(*unit) ? kReplacementCharacter : *unit);
    return true;
  }

  std::optional<std::string> quotedString() {
    if (atEnd() || peek() != '"') return std::nullopt;
    ++position_;
    std::string out;
    while (!atEnd()) {
      // Bytes other than the quote and the backslash, newlines and non-ASCII bytes included, are
      // copied as they are.
      const char c = text_[position_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // A backslash as the last byte leaves the string unterminated.
      if (atEnd()) return std::nullopt;
      const char escaped = text_[position_++];
      switch (escaped) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'a':
          out.push_back('\a');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'v':
          out.push_back('\v');
          break;
        case 'U':
          if (!unicodeEscape(out)) return std::nullopt;
          break;
        default:
          out.push_back(escaped);
          break;
      }
    }
    // The text ended before the closing quote.
    return std::nullopt;
  }

  std::string_view text_;
  size_t position_ = 0;
};

}  // namespace

// Each call uses a fresh parser over the view, so the text needs to live only as long as this
// call.
std::optional<StringsTable> parseStringsFile(std::string_view text) {
  return Parser(text).parse();
}

}  // namespace velloran
