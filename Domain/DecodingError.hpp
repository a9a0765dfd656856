#pragma once

#include <stdexcept>
#include <string>

namespace velloran {

// A JSON value that does not have the shape a value of ours needs. Our decoding functions throw
// only this, never the JSON library's own exceptions, so callers can tell a damaged document from
// any other failure.
class DecodingError : public std::runtime_error {
 public:
  enum class Kind {
    // The value has the wrong JSON type.
    typeMismatch,
    // A required key is missing.
    keyNotFound,
    // A required key is present but null.
    valueNotFound,
  };

  DecodingError(Kind kind, const std::string& description);

  Kind kind() const { return kind_; }
  std::string description() const { return what(); }

 private:
  Kind kind_;
};

}  // namespace velloran
