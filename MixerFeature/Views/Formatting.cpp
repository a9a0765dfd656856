#include "MixerFeature/Views/Formatting.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <memory>

#include "Platform/Foundation/Date.hpp"

namespace velloran {
namespace {

// Formatters are costly to make and rows ask on every redraw: each thread keeps the one of the
// locale it last used, made anew when the locale changes.
template <class Formatter>
struct LocaleCache {
  std::string localeName;
  std::unique_ptr<Formatter> formatter;

  template <class Make>
  Formatter* get(Make make) {
    const icu::Locale locale = icu::Locale::getDefault();
    if (!formatter || localeName != locale.getName()) {
      formatter.reset(make(locale));
      localeName = locale.getName();
    }
    return formatter.get();
  }
};

std::string utf8(const icu::UnicodeString& text) {
  std::string result;
  text.toUTF8String(result);
  return result;
}

}  // namespace

std::string percentText(double level) {
  thread_local LocaleCache<icu::NumberFormat> cache;
  icu::NumberFormat* format = cache.get([](const icu::Locale& locale) -> icu::NumberFormat* {
    UErrorCode status = U_ZERO_ERROR;
    icu::NumberFormat* made = icu::NumberFormat::createPercentInstance(locale, status);
    if (U_FAILURE(status) || made == nullptr) {
      delete made;
      status = U_ZERO_ERROR;
      made = icu::NumberFormat::createPercentInstance(icu::Locale::getRoot(), status);
    }
    made->setMinimumFractionDigits(0);
    made->setMaximumFractionDigits(0);
    made->setRoundingMode(icu::NumberFormat::kRoundHalfEven);
    return made;
  });
  icu::UnicodeString text;
  format->format(level, text);
  return utf8(text);
}

std::string dateTimeText(double timeIntervalSinceReferenceDate) {
  // Made on every call, so that it follows the time zone as well; the footer asks rarely.
  const std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
      icu::DateFormat::kMedium, icu::DateFormat::kShort, icu::Locale::getDefault()));
  if (!format) return {};
  const double unixMilliseconds =
      (timeIntervalSinceReferenceDate + Date::kUnixTimeOfReferenceDate) * 1000.0;
  icu::UnicodeString text;
  format->format(unixMilliseconds, text);
  return utf8(text);
}

}  // namespace velloran
