#include "Platform/UpdateFramework/UpdateInstaller.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "Platform/Foundation/Base64.hpp"
#include "Platform/Foundation/Bundle.hpp"
#include "Platform/Security/CodeRequirement.hpp"
#include "Platform/Security/CodeSigning.hpp"
#include "Platform/Security/FileDescriptor.hpp"
#include "Platform/UpdateFramework/UpdateFeed.hpp"

namespace velloran {

namespace {

namespace fs = std::filesystem;

UpdateError failure(UpdateError::Code code, std::string description) {
  return UpdateError::make(code, std::move(description));
}

// The name of every work folder of `bundle`, but for the six characters that mkdtemp picks.
std::string workFolderPrefix(const fs::path& bundle) {
  return "." + bundle.filename().string() + ".update-";
}

struct DirectoryCloser {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

// The names in the folder open at `folder`, but for "." and "..". None when it can't be read.
std::optional<std::vector<std::string>> namesIn(int folder) {
  const int descriptor = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  const std::unique_ptr<DIR, DirectoryCloser> listing(::fdopendir(descriptor));
  if (!listing) {
    ::close(descriptor);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return std::nullopt;
  return names;
}

bool removeFolderIn(int parent, const std::string& name);

// Removes everything in the folder open at `folder` but its entry named `kept`, through
// descriptors only: each folder below is entered as what it is, never through a link, so that no
// rename elsewhere redirects a removal. Folders are made writable first, since an update may hold
// read-only ones. False when anything stayed.
bool removeContents(int folder, std::string_view kept = {}) {
  if (::fchmod(folder, S_IRWXU) != 0) return false;
  const auto names = namesIn(folder);
  if (!names) return false;
  bool removedAll = true;
  for (const auto& name : *names) {
    if (name == kept) continue;
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    removedAll = errno == EISDIR && removeFolderIn(folder, name) && removedAll;
  }
  return removedAll;
}

// Removes the folder `name` in the folder open at `parent`, with everything in it.
bool removeFolderIn(int parent, const std::string& name) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  FileDescriptor folder(::openat(parent, name.c_str(), flags));
  // A folder that not even its owner may read.
  if (!folder.isValid() && errno == EACCES && ::fchmodat(parent, name.c_str(), S_IRWXU, 0) == 0) {
    folder = FileDescriptor(::openat(parent, name.c_str(), flags));
  }
  return folder.isValid() && removeContents(folder.get()) &&
         ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

// Removes the work folder named `name` in `parent` (a folder's descriptor, or AT_FDCWD for a
// path), which is open at `folder`. What it holds goes through `folder`, its marker last, so that a
// removal cut short still leaves a work folder that the next start knows. The emptied folder
// itself can only go by its name, and goes only while the name still leads to it: a folder that
// took the name meanwhile stays. (One that takes it in the moment between that look and the
// removal is removed only if it is empty: a folder that holds anything can't be.)
bool removeWorkFolder(int parent, const char* name, int folder) {
  const std::string marker(UpdateInstaller::workFolderMarker);
  if (!removeContents(folder, marker)) return false;
  if (::unlinkat(folder, marker.c_str(), 0) != 0 && errno != ENOENT) return false;
  struct stat opened {};
  struct stat named {};
  return ::fstat(folder, &opened) == 0 &&
         ::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
         ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// A private folder next to the installed bundle, so that the new bundle moves into place by a
// rename on the same file system. It holds the installer's marker, locked for as long as this
// object lives; the folder is removed with everything in it unless it is `leave`n.
class WorkFolder {
 public:
  static std::optional<WorkFolder> make(const fs::path& bundle) {
    std::string pattern = (bundle.parent_path() / (workFolderPrefix(bundle) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    WorkFolder folder{fs::path(pattern)};
    folder.folder_ =
        FileDescriptor(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.folder_.isValid()) return std::nullopt;
    // Locked before it gets its name, so that nobody finds the marker unlocked while the folder
    // is in use.
    const fs::path unnamed = folder.path_ / (std::string(UpdateInstaller::workFolderMarker) + "-");
    folder.lock_ = FileDescriptor(
        ::open(unnamed.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!folder.lock_.isValid() || ::flock(folder.lock_.get(), LOCK_EX) != 0 ||
        ::rename(unnamed.c_str(), (folder.path_ / UpdateInstaller::workFolderMarker).c_str()) !=
            0) {
      return std::nullopt;
    }
    return folder;
  }
  WorkFolder(WorkFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})),
        folder_(std::move(other.folder_)),
        lock_(std::move(other.lock_)) {}
  WorkFolder& operator=(WorkFolder&&) = delete;
  // Removed while still locked.
  ~WorkFolder() {
    if (path_.empty()) return;
    if (folder_.isValid()) {
      removeWorkFolder(AT_FDCWD, path_.c_str(), folder_.get());
    } else {
      ::rmdir(path_.c_str());
    }
  }
  const fs::path& path() const { return path_; }
  // Keeps the folder on disk without its marker, so that nothing removes it but its user.
  fs::path leave() {
    ::unlink((path_ / UpdateInstaller::workFolderMarker).c_str());
    return std::exchange(path_, {});
  }

 private:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
  // The folder itself, whatever its name leads to later.
  FileDescriptor folder_;
  FileDescriptor lock_;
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

// Whether the link at `link` (below `root`, inside the bundle folder that is its first part)
// leads to a place inside that bundle: followed from its own folder, through every link on its
// way, as the system follows it. A part that does not exist is taken as it reads, which judges no
// link more leniently than the system would. `budget` bounds the steps of all calls together.
bool linkStaysInBundle(const fs::path& root, const fs::path& link, std::size_t& budget) {
  constexpr int maxLinksFollowed = 40;
  const fs::path folder = link.parent_path();
  std::vector<fs::path> at(folder.begin(), folder.end());
  if (at.empty()) return false;
  std::deque<fs::path> rest{link.filename()};
  int followed = 0;
  while (!rest.empty()) {
    if (budget == 0) return false;
    --budget;
    fs::path part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The bundle's own folder is as far up as a link may lead.
      if (at.size() <= 1) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    fs::path here = root;
    for (const auto& step : at) here /= step;
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(here, error))) continue;
    const fs::path target = fs::read_symlink(here, error);
    if (error || target.empty() || target.is_absolute() || ++followed > maxLinksFollowed) {
      return false;
    }
    at.pop_back();
    rest.insert(rest.begin(), target.begin(), target.end());
  }
  return true;
}

struct ReadDeleter {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteDeleter {
  void operator()(archive* handle) const { archive_write_free(handle); }
};

// Unpacks `bytes` into `into`; none when it worked. `stop` is heeded between entries and between
// the blocks of each, so that a large file does not hold a cancelled install.
std::optional<UpdateError> unpack(std::span<const std::uint8_t> bytes, const fs::path& into,
                                  const std::stop_token& stop, const UpdateError& cancelled) {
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
  std::vector<fs::path> links;
  for (;;) {
    if (stop.stop_requested()) return cancelled;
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
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || *target == '\0' || fs::path(target).is_absolute()) {
          return broken("it holds a link that points outside its own folder");
        }
        // Judged once everything is unpacked, when every link on its way is there.
        links.push_back(*path);
        break;
      }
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
      if (stop.stop_requested()) return cancelled;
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
  std::size_t budget = std::size_t{1} << 22;
  for (const auto& link : links) {
    if (!linkStaysInBundle(into, link, budget)) {
      return broken("it holds a link that leads outside the app (" + link.string() + ")");
    }
  }
  return std::nullopt;
}

// The programs of a bundle: the entries of "Contents/MacOS" and "Contents/Helpers", as paths
// inside the bundle. None when either folder is there but is no plain folder, or can't be read.
std::optional<std::vector<fs::path>> programsOf(const fs::path& bundle) {
  std::vector<fs::path> programs;
  for (const char* folder : {"Contents/MacOS", "Contents/Helpers"}) {
    std::error_code error;
    const auto type = fs::symlink_status(bundle / folder, error).type();
    if (type == fs::file_type::not_found) continue;
    if (type != fs::file_type::directory) return std::nullopt;
    for (const auto& entry : fs::directory_iterator(bundle / folder, error)) {
      programs.push_back(fs::path(folder) / entry.path().filename());
    }
    if (error) return std::nullopt;
  }
  std::ranges::sort(programs);
  return programs;
}

// A regular file (not a link to one) that its owner may run.
bool isExecutableFile(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         (status.st_mode & S_IXUSR) != 0;
}

bool isSignedBy(const fs::path& program, const SigningInformation& signer) {
  const auto requirement = CodeRequirement::compile(
      "anchor apple generic and identifier \"" + signer.identifier +
      "\" and certificate leaf[subject.OU] = \"" + signer.teamIdentifier + "\"");
  const auto code = CodeSigning::staticCode(program);
  return requirement && code && CodeSigning::checkValidity(*code, *requirement);
}

// Who must have signed the new bundle's `program`: the running app's team, under the identifier
// the installed app's program of that path is validly signed with by that team; the main
// executable under the running app's own. None for a program the installed app lacks.
std::optional<SigningInformation> requiredSigner(const fs::path& program, bool isMain,
                                                 const fs::path& installedBundle,
                                                 const SigningInformation& runningApp) {
  if (isMain) return runningApp;
  const fs::path counterpart = installedBundle / program;
  if (!isExecutableFile(counterpart)) return std::nullopt;
  const auto code = CodeSigning::staticCode(counterpart);
  auto signer = code ? CodeSigning::signingInformation(*code) : std::nullopt;
  if (!signer || signer->teamIdentifier != runningApp.teamIdentifier) return std::nullopt;
  return signer;
}

// The one app bundle that the archive unpacked to, checked to be the running app's next build
// whose every program is signed as the installed app's.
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
  const auto programs = programsOf(*found);
  if (!executable || !programs) return wrongApp;
  const fs::path mainProgram = fs::path(executable->path()).lexically_relative(*found);
  if (std::ranges::find(*programs, mainProgram) == programs->end()) return wrongApp;
  // Every program first: nothing is read for its signature while any of them could not even run.
  for (const auto& program : *programs) {
    if (!isExecutableFile(*found / program)) {
      return failure(UpdateError::unpack,
                     "The update's app holds a program that can't run (" + program.string() + ").");
    }
  }
  for (const auto& program : *programs) {
    const auto signer = requiredSigner(program, program == mainProgram, request.bundlePath,
                                       request.requiredSignature);
    if (!signer || !isSignedBy(*found / program, *signer)) {
      return failure(UpdateError::codeSignature,
                     "The update's app is not signed by the same developer as this app (" +
                         program.string() + ").");
    }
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

struct InstalledUpdate::State {
  WorkFolder work;
  // Where the previous bundle is kept, in the work folder.
  fs::path previous;
  fs::path installed;
};

InstalledUpdate::InstalledUpdate(fs::path executable, std::unique_ptr<State> state)
    : executable_(std::move(executable)), state_(std::move(state)) {}
InstalledUpdate::InstalledUpdate(InstalledUpdate&&) noexcept = default;

InstalledUpdate::~InstalledUpdate() {
  if (state_) revert();
}

const fs::path& InstalledUpdate::executable() const {
  return executable_;
}

void InstalledUpdate::keep() {
  state_.reset();
}

std::optional<UpdateError> InstalledUpdate::revert() {
  if (!state_) return std::nullopt;
  const auto state = std::move(state_);
  if (swapIntoPlace(state->previous, state->installed, state->work.path())) {
    const fs::path kept = state->work.leave();
    return failure(
        UpdateError::installation,
        "The previous version could not be put back; it was kept in " + kept.string() + ".");
  }
  return std::nullopt;
}

std::variant<InstalledUpdate, UpdateError> UpdateInstaller::install(
    const UpdateInstallRequest& request, std::stop_token stop) {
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
  if (auto fetchFailure = Fetch::toFile(enclosure.url, archivePath, enclosure.length,
                                        request.limits, stop, request.progress)) {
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
  const auto cancelled = failure(UpdateError::download, "The update was cancelled.");
  if (auto unpackFailure = unpack(archive->bytes(), unpacked, stop, cancelled)) {
    return *unpackFailure;
  }

  const auto checked = checkedBundle(unpacked, request, *installed);
  if (const auto* refusal = std::get_if<UpdateError>(&checked)) return *refusal;
  const fs::path staged = std::get<fs::path>(checked);
  const auto executableName =
      Bundle::at(URL::fileURL(staged.string(), true))->executableURL()->lastPathComponent();
  if (stop.stop_requested()) return cancelled;
  if (auto swapFailure = swapIntoPlace(staged, installedPath, work->path())) return *swapFailure;
  return InstalledUpdate(installedPath / "Contents" / "MacOS" / executableName,
                         std::make_unique<InstalledUpdate::State>(
                             InstalledUpdate::State{std::move(*work), staged, installedPath}));
}

std::size_t UpdateInstaller::removeStaleWorkFolders(const fs::path& bundlePath) {
  const std::string prefix = workFolderPrefix(bundlePath);
  const auto isWorkFolderName = [&](const std::string& name) {
    return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  };
  const FileDescriptor parent(
      ::open(bundlePath.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto names = parent.isValid() ? namesIn(parent.get()) : std::nullopt;
  if (!names) return 0;
  std::size_t removed = 0;
  for (const auto& name : *names) {
    if (!isWorkFolderName(name)) continue;
    // The folder itself, never a link to one, and the marker in it: both this user's.
    const FileDescriptor folder(
        ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!folder.isValid() || ::fstat(folder.get(), &status) != 0 || status.st_uid != ::geteuid()) {
      continue;
    }
    const FileDescriptor marker(::openat(folder.get(), std::string(workFolderMarker).c_str(),
                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!marker.isValid() || ::fstat(marker.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid()) {
      continue;
    }
    // An install that still runs holds the lock; it goes with the process that held it.
    if (::flock(marker.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Through the folder that was checked: where others may rename folders, its name may lead to
    // another one by now.
    if (removeWorkFolder(parent.get(), name.c_str(), folder.get())) ++removed;
  }
  return removed;
}

}  // namespace velloran
