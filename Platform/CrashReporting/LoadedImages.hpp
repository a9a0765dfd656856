#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/CrashReporting/CrashEvent.hpp"

namespace velloran {

// An executable or shared library mapped into this process.
struct LoadedImage {
  std::string path;
  // The GNU build identifier in hexadecimal; empty when the file carries none.
  std::string buildID;
  // The lowest address of its loaded segments, and the span up to the end of the highest.
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

// The images loaded now, the main executable first, with their real paths. Images without a path
// (the kernel's virtual library) are left out.
std::vector<LoadedImage> loadedImages();

// The path of the image whose span holds `address`.
std::optional<std::string> imagePathContaining(std::span<const LoadedImage> images,
                                               std::uint64_t address);

// The stack trace of `addresses`, in their order, each frame naming the image that holds it.
CrashStackTrace stackTraceOf(std::span<const std::uint64_t> addresses,
                             std::span<const LoadedImage> images);

// An event's debug images: one for each of `images`.
std::vector<CrashDebugImage> debugImagesOf(std::span<const LoadedImage> images);

}  // namespace velloran
