// An install that the tests cut off: it starts installing an update of the app bundle given as the
// first argument from the address given as the second, and is ended while the download waits.
#include <string>

#include "Platform/UpdateFramework/UpdateInstaller.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  velloran::UpdateItem item;
  item.version = "35";
  // Any well-formed signature: the download never ends, so it is never checked.
  item.enclosure = {argv[2], 1000, std::string(86, 'A') + "=="};
  const velloran::UpdateInstallRequest request{
      item, argv[1], velloran::PublicKey{}, {"app.corbelwick.velloran", "TEAMA"}, "34", {}};
  velloran::UpdateInstaller::install(request, {});
  return 0;
}
