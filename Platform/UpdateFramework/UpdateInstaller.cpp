#include "Platform/UpdateFramework/UpdateInstaller.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <span>

#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Bundle.hpp"
#include "Platform/Security/CodeRequirement.hpp"
#include "Platform/Security/CodeSigning.hpp"
#include "Platform/UpdateFramework/UpdateFeed.hpp"

namespace velloran {

namespace {

namespace fs = std::filesystem;

UpdateError failure(UpdateError::Code code, std::string description) {
  return UpdateError::make(code, std::move(description));
}

// A private folder next to the installed bundle, so that the new bundle moves into place by a
// rename on the same file system. Removed with everything in it.
class WorkFolder {
 public:
  static std::optional<WorkFolder> make(const fs::path& bundle) {
    std::string pattern =
        (bundle.parent_path() / ("." + bundle.filename().string() + ".update-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    return WorkFolder(pattern);
  }
  WorkFolder(WorkFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder() {
    if (path_.empty()) return;
    std::error_code error;
    fs::remove_all(path_, error);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// A read-only view of a whole file: the bytes whose signature is checked are the very bytes that
// are unpacked.
class MappedFile {
 public:
  static std::optional<MappedFile> open(const fs::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) return std::nullopt;
    struct stat status {};
    void* address = MAP_FAILED;
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
      address = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE,
                       descriptor, 0);
    }
    ::close(descriptor);
    if (address == MAP_FAILED) return std::nullopt;
    return MappedFile(static_cast<const std::uint8_t*>(address),
                      static_cast<std::size_t>(status.st_size));
  }
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  const std::uint8_t* data_;
  std::size_t size_;
};

std::optional<SignatureBytes> decodeSignature(const std::string& base64) {
  const auto bytes = decodeBase64(base64);
  SignatureBytes signature{};
  if (!bytes || bytes->size() != signature.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), signature.begin());
  return signature;
}

// A relative path without "." or ".." steps, or none.
std::optional<fs::path> safeRelativePath(const char* name) {
  if (name == nullptr || *name == '\0') return std::nullopt;
  const fs::path path(name);
  if (path.is_absolute()) return std::nullopt;
  fs::path clean;
  for (const auto& part : path) {
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    clean /= part;
  }
  if (clean.empty()) return std::nullopt;
  return clean;
}

// Whether a link at `entry` (relative to the archive's root) pointing to `target` stays inside.
bool linkStaysInside(const fs::path& entry, const char* target) {
  if (target == nullptr || *target == '\0' || fs::path(target).is_absolute()) return false;
  int depth = 0;
  for (const auto& part : entry.parent_path()) {
    if (!part.empty() && part != ".") ++depth;
  }
  for (const auto& part : fs::path(target)) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

struct ReadDeleter {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteDeleter {
  void operator()(archive* handle) const { archive_write_free(handle); }
};

std::optional<UpdateError> unpack(std::span<const std::uint8_t> bytes, const fs::path& into) {
  std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) return failure(UpdateError::unpack, "The update could not be unpacked.");
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_tar(reader.get());
  archive_read_support_format_zip(reader.get());
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_NO_OVERWRITE |
                        ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  const auto broken = [&](const std::string& why) {
    return failure(UpdateError::unpack, "The update's archive can't be unpacked: " + why + ".");
  };
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return broken(archive_error_string(reader.get()) ? archive_error_string(reader.get())
                                                     : "unknown format");
  }
  std::uint64_t entries = 0;
  std::uint64_t unpacked = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) {
      const char* text = archive_error_string(reader.get());
      return broken(text != nullptr ? text : "damaged archive");
    }
    if (++entries > UpdateInstaller::maxEntries) return broken("it holds too many files");
    const auto path = safeRelativePath(archive_entry_pathname(entry));
    if (!path) return broken("it names a file outside its own folder");
    if (archive_entry_hardlink(entry) != nullptr) return broken("it holds a hard link");
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
      case AE_IFDIR:
        break;
      case AE_IFLNK:
        if (!linkStaysInside(*path, archive_entry_symlink(entry))) {
          return broken("it holds a link that points outside its own folder");
        }
        break;
      default:
        return broken("it holds a device, pipe or socket");
    }
    // No set-id bits and nothing writable by others, whatever the archive says.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    const std::string destination = (into / *path).string();
    archive_entry_set_pathname(entry, destination.c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      const char* text = archive_error_string(writer.get());
      return broken(text != nullptr ? text : "a file could not be written");
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read != ARCHIVE_OK) {
        const char* text = archive_error_string(reader.get());
        return broken(text != nullptr ? text : "damaged archive");
      }
      unpacked += size;
      if (unpacked > UpdateInstaller::maxUnpackedSize) return broken("it unpacks too large");
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
        const char* text = archive_error_string(writer.get());
        return broken(text != nullptr ? text : "a file could not be written");
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return broken("a file could not be written");
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return broken("a file could not be written");
  return std::nullopt;
}

bool isRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

// The one app bundle that the archive unpacked to, checked to be the running app's next build,
// signed as the running app.
std::variant<fs::path, UpdateError> checkedBundle(const fs::path& unpacked,
                                                  const UpdateInstallRequest& request,
                                                  const Bundle& installed) {
  std::optional<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(unpacked, error)) {
    if (found || entry.path().extension() != ".app" || !entry.is_directory() ||
        entry.is_symlink()) {
      return failure(UpdateError::unpack,
                     "The update's archive must hold one app and nothing else.");
    }
    found = entry.path();
  }
  if (!found) return failure(UpdateError::unpack, "The update's archive holds no app.");
  const auto bundle = Bundle::at(URL::fileURL(found->string(), true));
  const auto wrongApp =
      failure(UpdateError::codeSignature, "The update is not a build of this app.");
  if (!bundle || !bundle->hasInfoDictionary() ||
      bundle->bundleIdentifier() != installed.bundleIdentifier()) {
    return wrongApp;
  }
  const auto build = bundle->infoDictionaryString("CFBundleVersion");
  if (!build || compareVersions(*build, request.runningBuild) <= 0) {
    return failure(UpdateError::codeSignature, "The update is not newer than the installed app.");
  }
  const auto executable = bundle->executableURL();
  if (!executable || !isRegularFile(executable->path())) return wrongApp;
  const auto requirement = CodeRequirement::compile(
      "anchor apple generic and identifier \"" + request.requiredSignature.identifier +
      "\" and certificate leaf[subject.OU] = \"" + request.requiredSignature.teamIdentifier + "\"");
  const auto code = CodeSigning::staticCode(executable->path());
  if (!requirement || !code || !CodeSigning::checkValidity(*code, *requirement)) {
    return failure(UpdateError::codeSignature,
                   "The update's app is not signed by the same developer as this app.");
  }
  return *found;
}

// Puts `staged` where `installed` is, keeping the old bundle at `staged` afterwards. The old one
// stays in place until the new one is there, and goes back on any failure.
std::optional<UpdateError> swapIntoPlace(const fs::path& staged, const fs::path& installed,
                                         const fs::path& work) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) {
    return std::nullopt;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return failure(UpdateError::installation, "The new app could not be put in place.");
  }
  // A file system that can't swap: move the old one aside, then the new one in.
  const fs::path aside = work / "previous.app";
  if (::rename(installed.c_str(), aside.c_str()) != 0) {
    return failure(UpdateError::installation, "The installed app could not be moved aside.");
  }
  if (::rename(staged.c_str(), installed.c_str()) != 0) {
    ::rename(aside.c_str(), installed.c_str());
    return failure(UpdateError::installation, "The new app could not be put in place.");
  }
  ::rename(aside.c_str(), staged.c_str());
  return std::nullopt;
}

}  // namespace

std::variant<fs::path, UpdateError> UpdateInstaller::install(const UpdateInstallRequest& request,
                                                             std::stop_token stop) {
  const fs::path& installedPath = request.bundlePath;
  std::error_code error;
  const auto installed =
      installedPath.extension() == ".app" &&
              fs::symlink_status(installedPath, error).type() == fs::file_type::directory
          ? Bundle::at(URL::fileURL(installedPath.string(), true))
          : std::nullopt;
  if (!installed || !installed->hasInfoDictionary()) {
    return failure(UpdateError::configuration,
                   "The app is not installed as an app bundle, so it can't be updated.");
  }
  const auto& enclosure = request.item.enclosure;
  if (enclosure.length > maxArchiveSize) {
    return failure(UpdateError::download, "The update is larger than any update may be.");
  }
  const auto signature = decodeSignature(enclosure.signature);
  if (!signature) {
    return failure(UpdateError::archiveSignature, "The update's signature is not readable.");
  }
  auto work = WorkFolder::make(installedPath);
  if (!work) {
    return failure(UpdateError::installation,
                   "There is no room to prepare the update next to the installed app.");
  }

  const fs::path archivePath = work->path() / "archive";
  if (auto fetchFailure =
          Fetch::toFile(enclosure.url, archivePath, enclosure.length, request.limits, stop)) {
    return failure(UpdateError::download,
                   "The update could not be downloaded: " + fetchFailure->reason);
  }
  const auto archive = MappedFile::open(archivePath);
  if (!archive || !request.publicKey.isValidSignature(archive->bytes(), *signature)) {
    return failure(UpdateError::archiveSignature,
                   "The update is not signed with this app's update key.");
  }
  // Unpacking refuses to write through links, so the folder's own path must have none.
  const fs::path workPath = fs::canonical(work->path(), error);
  const fs::path unpacked = workPath / "unpacked";
  if (error || !workPath.is_absolute() || !fs::create_directory(unpacked, error)) {
    return failure(UpdateError::unpack, "The update could not be unpacked.");
  }
  if (auto unpackFailure = unpack(archive->bytes(), unpacked)) return *unpackFailure;

  const auto checked = checkedBundle(unpacked, request, *installed);
  if (const auto* refusal = std::get_if<UpdateError>(&checked)) return *refusal;
  const fs::path staged = std::get<fs::path>(checked);
  const auto executableName =
      Bundle::at(URL::fileURL(staged.string(), true))->executableURL()->lastPathComponent();
  if (auto swapFailure = swapIntoPlace(staged, installedPath, work->path())) return *swapFailure;
  return installedPath / "Contents" / "MacOS" / executableName;
}

}  // namespace velloran
