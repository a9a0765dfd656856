/*
 * Builds each program logger on the heap, with the main bundle's identifier as subsystem, and
 * never frees it.
 */
#include "Platform/Foundation/AppLogger.hpp"

#include <utility>

#include "Platform/Foundation/Bundle.hpp"

namespace velloran {

const Logger& makeAppLogger(std::string category) {
  return *new Logger(Bundle::main().bundleIdentifier().value_or("app.corbelwick.velloran"),
                     std::move(category));
}

}  // namespace velloran
