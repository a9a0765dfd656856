// A program with a built-in information dictionary: it prints what it finds about its own main
// bundle and its parent process, one "name=value" line each, for the bundle tests.

#include <cstdio>
#include <string>

#include "Platform/Foundation/Bundle.hpp"
#include "Platform/Foundation/ProcessInfo.hpp"
#include "Platform/Foundation/UserDefaults.hpp"

int main() {
  using velloran::Bundle;
  using velloran::ProcessInfo;
  const Bundle& bundle = Bundle::main();
  const auto print = [](const char* name, const std::string& value) {
    std::printf("%s=%s\n", name, value.c_str());
  };
  print("identifier", bundle.bundleIdentifier().value_or("(none)"));
  print("hasInfoDictionary", bundle.hasInfoDictionary() ? "yes" : "no");
  const auto element = bundle.objectForInfoDictionaryKey("LSUIElement");
  print("LSUIElement", !element                                        ? "(none)"
                       : element->asBoolean() && *element->asBoolean() ? "true"
                                                                       : "other");
  print("bundle", bundle.bundleURL().absoluteString());
  print("executable", bundle.executableURL() ? bundle.executableURL()->path() : "(none)");
  print("resources", bundle.resourceURL().absoluteString());
  print("defaults", velloran::UserDefaults::standard()->domain());
  print("parent", std::to_string(ProcessInfo::parentProcessIdentifier()));
  print("parentExecutable",
        ProcessInfo::executablePath(ProcessInfo::parentProcessIdentifier()).value_or("(none)"));
  return 0;
}
