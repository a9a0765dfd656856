/*
 * Lists the executables and shared libraries mapped into the process and maps addresses onto them.
 * loadedImages walks the loader's list with dl_iterate_phdr, and collect derives each image's span
 * from its PT_LOAD segments and its GNU build ID from its in-memory PT_NOTE segments. The other
 * functions search or copy that list, so frames and debug images agree on paths and spans.
 */
#include "Platform/CrashReporting/LoadedImages.hpp"

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <utility>

namespace velloran {
namespace {

// Two lowercase hex digits per byte, high nibble first: bytes {0x1f, 0xa0} give "1fa0".
std::string hexBytes(const unsigned char* bytes, std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0xf]);
  }
  return text;
}

// The NT_GNU_BUILD_ID note of one loaded note segment.
std::string buildIDInNotes(const unsigned char* notes, std::size_t length) {
  std::size_t offset = 0;
  while (offset + sizeof(ElfW(Nhdr)) <= length) {
    ElfW(Nhdr) header;
    std::memcpy(&header, notes + offset, sizeof header);
    const auto aligned = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
    const std::size_t nameAt = offset + sizeof header;
    const std::size_t descriptionAt = nameAt + aligned(header.n_namesz);
    const std::size_t end = descriptionAt + aligned(header.n_descsz);
    // Name and description are each padded to 4 bytes (5 rounds to 8). A note running past the
    // segment, or sizes that wrap end back to or below offset, stop the walk.
    if (end > length || end <= offset) break;
    // A name size of 4 covers "GNU" and its terminating zero.
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
        std::memcmp(notes + nameAt, "GNU", 4) == 0) {
      return hexBytes(notes + descriptionAt, header.n_descsz);
    }
    offset = end;
  }
  return {};
}

struct Collection {
  std::vector<LoadedImage> images;
  bool sawMain = false;
};

// Returning 0 keeps dl_iterate_phdr going, so a skipped object never ends the walk.
int collect(dl_phdr_info* info, std::size_t, void* context) {
  auto& collection = *static_cast<Collection*>(context);
  auto& images = collection.images;
  // The first entry is the main program, which the loader lists without a name.
  const bool isMain = !std::exchange(collection.sawMain, true);
  std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (isMain && path.empty()) {
    std::error_code error;
    path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  }
  // Empty or relative names are left out, including a main program whose link could not be read.
  if (path.empty() || path.front() != '/') return 0;
  LoadedImage image;
  image.path = std::move(path);
  std::uint64_t low = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_LOAD) {
      // dlpi_addr is the load bias. With bias 0x7f0000000000 and segments 0x0+0x2000 and
      // 0x3000+0x1500, the image gets address 0x7f0000000000 and size 0x4500.
      low = std::min<std::uint64_t>(low, info->dlpi_addr + segment.p_vaddr);
      high = std::max<std::uint64_t>(high, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
    } else if (segment.p_type == PT_NOTE && image.buildID.empty()) {
      image.buildID =
          buildIDInNotes(reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr),
                         segment.p_memsz);
    }
  }
  // An object with no PT_LOAD segment keeps low at the maximum and high at 0 and is skipped.
  if (high <= low) return 0;
  image.address = low;
  image.size = high - low;
  images.push_back(std::move(image));
  return 0;
}

}  // namespace

std::vector<LoadedImage> loadedImages() {
  Collection collection;
  ::dl_iterate_phdr(collect, &collection);
  return std::move(collection.images);
}

std::optional<std::string> imagePathContaining(std::span<const LoadedImage> images,
                                               std::uint64_t address) {
  for (const auto& image : images) {
    // Subtracting first avoids computing address + size, which could wrap; the first matching
    // image wins.
    if (address >= image.address && address - image.address < image.size) return image.path;
  }
  return std::nullopt;
}

CrashStackTrace stackTraceOf(std::span<const std::uint64_t> addresses,
                             std::span<const LoadedImage> images) {
  CrashStackTrace trace;
  for (const auto address : addresses) {
    trace.frames.push_back(
        {.instructionAddress = address, .package = imagePathContaining(images, address)});
  }
  return trace;
}

std::vector<CrashDebugImage> debugImagesOf(std::span<const LoadedImage> images) {
  std::vector<CrashDebugImage> debugImages;
  for (const auto& image : images) {
    debugImages.push_back({.codeFile = image.path,
                           .codeID = image.buildID,
                           .imageAddress = image.address,
                           .imageSize = image.size});
  }
  return debugImages;
}

}  // namespace velloran
