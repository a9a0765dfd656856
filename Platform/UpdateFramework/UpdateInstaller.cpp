#include "Platform/UpdateFramework/UpdateInstaller.hpp"

namespace velloran {

std::variant<std::filesystem::path, UpdateError> UpdateInstaller::install(
    const UpdateInstallRequest&, std::stop_token) {
  return UpdateError::make(UpdateError::installation, "Installing is not available yet.");
}

}  // namespace velloran
