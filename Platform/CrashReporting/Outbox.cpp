/*
 * Keeps unsent event bodies as files in one folder that other processes may share. store writes
 * each body under a hidden ".partial" name while holding the folder's shared writer lock, renames
 * it, then trim deletes the oldest files until the count and byte limits hold. files lists
 * finished bodies by name, which is also by age, and read loads one back within the size limit.
 */
#include "Platform/CrashReporting/Outbox.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>

#include "Platform/CrashReporting/PartialFiles.hpp"

namespace velloran {
namespace fs = std::filesystem;

namespace {

bool writeNewFile(const fs::path& path, const std::string& contents) {
  // O_EXCL and O_NOFOLLOW make the open fail on any existing name or link, so nothing is
  // overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < contents.size()) {
    const ssize_t written = ::write(fd, contents.data() + done, contents.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  return ok;
}

}  // namespace

Outbox::Outbox(fs::path folder, std::size_t maxCount, std::size_t maxBytes)
    : folder_(std::move(folder)), maxCount_(maxCount), maxBytes_(maxBytes) {}

bool Outbox::store(const std::string& body) {
  // A count limit of 0 keeps nothing.
  if (body.size() > maxBytes_ || maxCount_ == 0) return false;
  std::error_code error;
  fs::create_directories(folder_, error);
  // Names sort by age: milliseconds, then a sequence number for bodies stored in the same one.
  static std::atomic<unsigned> sequence{0};
  thread_local std::mt19937 random{std::random_device{}()};
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  char name[96];
  // The zero-padded milliseconds and sequence make string order match time order; the random part
  // separates processes whose clock and sequence coincide.
  std::snprintf(name, sizeof name, "%015lld-%010u-%08x.json", static_cast<long long>(milliseconds),
                sequence.fetch_add(1), static_cast<unsigned>(random()));
  const fs::path file = folder_ / name;
  const fs::path temporary = folder_ / (std::string(".") + name + ".partial");
  {
    // Held from create to rename, so cleanup in another process cannot delete this temporary file
    // midway.
    const PartialFileWriterLock writing(folder_.c_str());
    if (!writeNewFile(temporary, body)) {
      fs::remove(temporary, error);
      return false;
    }
    // files skips hidden names, so it never lists a half-written body.
    fs::rename(temporary, file, error);
    if (error) {
      fs::remove(temporary, error);
      return false;
    }
  }
  // The new file counts toward the limits, so older files go first.
  trim();
  return true;
}

std::vector<fs::path> Outbox::files() const {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator entry(folder_, error), end; !error && entry != end;
       entry.increment(error)) {
    const auto& path = entry->path();
    if (path.extension() == ".json" && path.filename().string().front() != '.' &&
        entry->is_regular_file(error)) {
      found.push_back(path);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<std::string> Outbox::read(const fs::path& file) const {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error || size > maxBytes_) return std::nullopt;
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(stream), {});
}

void Outbox::trim() {
  auto kept = files();
  std::vector<std::uintmax_t> sizes;
  std::uintmax_t total = 0;
  std::error_code error;
  for (const auto& file : kept) {
    const auto size = fs::file_size(file, error);
    // A file whose size cannot be read counts as 0 bytes.
    sizes.push_back(error ? 0 : size);
    total += sizes.back();
  }
  std::size_t oldest = 0;
  // With maxCount 30 and 32 files, the two oldest go; removal then continues while the total
  // exceeds maxBytes.
  while (oldest < kept.size() && (kept.size() - oldest > maxCount_ || total > maxBytes_)) {
    fs::remove(kept[oldest], error);
    total -= sizes[oldest];
    ++oldest;
  }
}

}  // namespace velloran
