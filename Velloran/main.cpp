// Velloran: the menu-bar app that sets the volume of each application and of each browser tab.

#include "Velloran/VelloranApp.hpp"

int main(int argc, char** argv) {
  return velloran::VelloranApp::main(argc, argv);
}
