#pragma once

#include <optional>

namespace velloran {

// The state of the last update check, one of four cases:
//
//   switch (check.kind()) {
//     case UpdateCheck::Kind::upToDate: show(*check.date()); break;
//     ...
//   }
class UpdateCheck {
 public:
  enum class Kind {
    // The last check found no newer version.
    upToDate,
    // Nothing to report.
    none,
    // A quiet background check is running.
    checking,
    // The last quiet check failed.
    failed,
  };

  // `date` is the instant of the check, in seconds since 2001-01-01 00:00:00 UTC.
  static constexpr UpdateCheck upToDate(double date) { return UpdateCheck(Kind::upToDate, date); }
  static constexpr UpdateCheck none() { return UpdateCheck(Kind::none, 0); }
  static constexpr UpdateCheck checking() { return UpdateCheck(Kind::checking, 0); }
  static constexpr UpdateCheck failed() { return UpdateCheck(Kind::failed, 0); }

  // The usual initial state: nothing to report.
  constexpr UpdateCheck() = default;

  constexpr Kind kind() const { return kind_; }
  // The instant of an up-to-date check; absent for the other cases.
  constexpr std::optional<double> date() const {
    if (kind_ != Kind::upToDate) return std::nullopt;
    return date_;
  }

  // The same case and, for upToDate, the same instant (the other cases keep their date at zero).
  friend constexpr bool operator==(const UpdateCheck&, const UpdateCheck&) = default;

 private:
  constexpr UpdateCheck(Kind kind, double date) : kind_(kind), date_(date) {}

  Kind kind_ = Kind::none;
  double date_ = 0;
};

}  // namespace velloran
