// A test tool that plays an app using the emulated audio system with the scenario the environment
// names: its first use of the audio system is on a thread of its own, which then ends. It prints
// "pids" and the process ids of the scenario's children, then "processes" and how many processes
// the audio system lists, and waits for a line on its standard input: "exit" returns from main,
// "abort" aborts; the end of its input returns from main too.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "Platform/CoreAudio/AudioScenario.hpp"
#include "Platform/CoreAudio/AudioSystem.hpp"

int main() {
  using namespace velloran;
  std::uint32_t size = 0;
  std::thread([&] {
    AudioSystem::getPropertyDataSize(
        audioSystemObject,
        {AudioSelector::processObjectList, AudioScope::global, AudioElement::main}, size);
  }).join();
  std::string pids = "pids";
  for (const auto& application : AudioScenario::applications()) {
    pids += " " + std::to_string(application.pid);
  }
  std::cout << pids << "\nprocesses " << size / sizeof(AudioObjectID) << std::endl;
  std::string command;
  std::getline(std::cin, command);
  if (command == "abort") std::abort();
  return 0;
}
