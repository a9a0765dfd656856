#pragma once

#include <memory>
#include <optional>

#include "Platform/Security/AuditToken.hpp"
#include "Platform/Security/FileDescriptor.hpp"

namespace velloran {

// A piece of code to check: an executable file, this process's executable, or a peer process's
// executable (a guest). The file is held open from the moment the object is made, so every check
// reads the file the process runs even if its path is later replaced. Made by CodeSigning; copies
// share the open file.
class CodeObject {
 public:
  // The process the code was taken from, for a guest; none otherwise.
  const std::optional<AuditToken>& guest() const { return state_->guest; }

 private:
  friend class CodeSigning;
  struct State {
    FileDescriptor executable;
    std::optional<AuditToken> guest;
  };
  explicit CodeObject(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  std::shared_ptr<const State> state_;
};

}  // namespace velloran
