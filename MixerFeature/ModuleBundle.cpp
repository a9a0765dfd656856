#include "MixerFeature/ModuleBundle.hpp"

#include <dlfcn.h>
#include <link.h>

#include <filesystem>
#include <mutex>

#include "Domain/FatalError.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

// Stands for this module's code when asking the platform which program holds it.
class BundleFinder {
 public:
  // The resource folder of the bundle whose executable or shared object holds this class; none
  // when the platform cannot tell.
  static std::optional<URL> resourceURL();

 private:
  static const char anchor;
};

const char BundleFinder::anchor = 0;

std::optional<URL> BundleFinder::resourceURL() {
  Dl_info info{};
  link_map* object = nullptr;
  if (::dladdr1(&anchor, &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) == 0 ||
      object == nullptr) {
    return std::nullopt;
  }
  // The main program's link map has no name: the code is linked into the running executable.
  if (object->l_name == nullptr || object->l_name[0] == '\0') return Bundle::main().resourceURL();
  // A shared object: the resources of the bundle whose program folder holds it.
  const fs::path folder = fs::path(object->l_name).parent_path();
  const fs::path contents = folder.parent_path();
  if (folder.filename() == "MacOS" && contents.filename() == "Contents" &&
      contents.parent_path().extension() == ".app") {
    return URL::fileURL((contents / "Resources").string(), true);
  }
  return URL::fileURL(folder.string(), true);
}

}  // namespace

std::vector<std::optional<URL>> moduleBundleCandidates() {
  const Bundle& main = Bundle::main();
  return {main.resourceURL(), BundleFinder::resourceURL(), main.bundleURL()};
}

Bundle findModuleBundle(const std::vector<std::optional<URL>>& candidates) {
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    if (auto bundle = Bundle::at(candidate->appendingPathComponent(kModuleBundleName, true))) {
      return std::move(*bundle);
    }
  }
  fatalError("unable to find bundle named MixerFeature_MixerFeature");
}

const Bundle& moduleBundle() {
  // Never destroyed: texts may be looked up from any thread while the process exits.
  static std::once_flag once;
  static const Bundle* bundle = nullptr;
  std::call_once(once, [] { bundle = new Bundle(findModuleBundle(moduleBundleCandidates())); });
  return *bundle;
}

}  // namespace velloran
