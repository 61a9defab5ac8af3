#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// UTF-8 form of UTF-16 text; nothing for an unpaired surrogate or a zero character, which no
// path can hold.
std::optional<std::string> toUtf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c == 0) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// True for "X.exe" with a non-empty X, the suffix in any letter case.
bool hasExeSuffix(std::string_view name) {
  return name.size() > 4 && equalsIgnoringCase(name.substr(name.size() - 4), ".exe");
}

// A process id that kill() takes as one process: 0 and negative numbers name process groups.
bool isSingleProcessId(std::uint32_t pid) { return pid > 0 && pid <= INT_MAX; }

// Undoes the octal escapes (\040 for a blank) of a mountinfo field.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char d) { return d >= '0' && d <= '7'; })) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

struct RootMount {
  dev_t device = 0;    // major:minor as the kernel reports it
  std::string source;  // the mounted device's path, e.g. /dev/vda1
};

// The last mount over "/" in `mountInfo` (a later mount hides an earlier one).
std::optional<RootMount> findRootMount(const fs::path& mountInfo) {
  std::ifstream in(mountInfo);
  std::optional<RootMount> found;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    // id parent major:minor root mount-point options [optional fields] - type source options
    if (fields.size() < 9 || fields[4] != "/") continue;
    const auto dash = std::find(fields.begin() + 6, fields.end(), "-");
    if (fields.end() - dash < 3) continue;
    unsigned major = 0, minor = 0;
    char colon = 0;
    std::istringstream numbers(fields[2]);
    if (!(numbers >> major >> colon >> minor) || colon != ':') continue;
    found = RootMount{makedev(major, minor), unescapeMountField(*(dash + 2))};
  }
  return found;
}

// The name of the first link in `byUuidDir` (by name order) that leads to the root device.
std::optional<std::string> findRootUuid(const RootMount& root, const fs::path& byUuidDir) {
  std::error_code ec;
  std::vector<fs::path> links;
  for (fs::directory_iterator it(byUuidDir, ec), end; !ec && it != end; it.increment(ec)) {
    links.push_back(it->path());
  }
  std::sort(links.begin(), links.end());
  const bool sourceIsPath = !root.source.empty() && root.source.front() == '/';
  for (const auto& link : links) {
    struct stat target {};
    if (stat(link.c_str(), &target) == 0 && S_ISBLK(target.st_mode) &&
        target.st_rdev == root.device) {
      return link.filename().string();
    }
    // Filesystems such as btrfs report an anonymous device number; their source still names
    // the device node.
    std::error_code same;
    if (sourceIsPath && fs::equivalent(link, root.source, same) && !same) {
      return link.filename().string();
    }
  }
  return std::nullopt;
}

// The machine id as a GUID, when the file holds exactly 32 hex digits.
std::optional<std::string> machineIdAsGuid(const fs::path& machineIdFile) {
  std::ifstream in(machineIdFile, std::ios::binary);
  std::string id((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  if (id.size() != 32 ||
      !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); })) {
    return std::nullopt;
  }
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) +
         "-" + id.substr(20);
}

constexpr int kNameAttempts = 100;  // openings of a name tried before lockWhileNamed gives up

bool isLetterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Takes an exclusive lock on `fd`, waiting or not. 0 when taken, else the system's reason.
int lockReason(int fd, LockWait wait) {
  if (wait == LockWait::Wait) return lockExclusively(fd) ? 0 : errno;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

class NotRegularFileCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "file type"; }
  std::string message(int) const override { return "Not a regular file"; }
};

// The owner that a lock file in the folder of `path` is given: the folder's owner where this
// process runs as root (the shop's own account then still takes it), else this process's user.
void lockFileOwner(const fs::path& path, uid_t& owner, gid_t& group) {
  owner = geteuid();
  group = getegid();
  struct stat folder {};
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (owner == 0 && stat(parent.c_str(), &folder) == 0) {
    owner = folder.st_uid;
    group = folder.st_gid;
  }
}

// True when `file` is a lock file of ours: a regular file that no other account may open, of
// `owner` or of this process's user.
bool isOurLockFile(const struct stat& file, uid_t owner) {
  return S_ISREG(file.st_mode) && (file.st_mode & 077) == 0 &&
         (file.st_uid == owner || file.st_uid == geteuid());
}

// Puts a new lock file at `path`, made under a temporary name and given its owner first: linked
// there when nothing stands at `path` (another run that made one first wins), else renamed over
// what stands there; a folder is removed first when it holds nothing. 0, or -1 with errno set.
int placeLockFile(const fs::path& path, bool replace, uid_t owner, gid_t group) {
  std::string made = path.string() + ".sorvo-tmp-XXXXXX";
  const int fd = mkostemp(made.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (owner != geteuid() && fchown(fd, owner, group) != 0) {
    // Kept by this process's user: only root gives a file away, and root opens it anyway.
  }
  close(fd);
  int placed = replace ? rename(made.c_str(), path.c_str()) : link(made.c_str(), path.c_str());
  if (placed != 0 && !replace && errno == EEXIST) placed = 0;
  if (placed != 0 && replace && errno == EISDIR && rmdir(path.c_str()) == 0) {
    placed = rename(made.c_str(), path.c_str());
  }
  const int reason = errno;
  if (!replace || placed != 0) unlink(made.c_str());
  errno = reason;
  return placed;
}

// Opens the lock file `path` read-only (enough for flock), never following a link and never
// waiting; what stands there and is no lock file of ours is replaced first, a missing one made.
// The descriptor, or -1 with errno set.
int openLockFile(const fs::path& path) {
  uid_t owner = 0;
  gid_t group = 0;
  lockFileOwner(path, owner, group);
  for (int attempt = 1; attempt <= kNameAttempts; ++attempt) {
    struct stat named {};
    const bool exists = lstat(path.c_str(), &named) == 0;
    if (!exists && errno != ENOENT) return -1;
    if (exists && S_ISREG(named.st_mode)) {
      const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (fd < 0 && errno != ENOENT && errno != ELOOP && errno != ENXIO) return -1;
      struct stat file {};
      if (fd >= 0 && fstat(fd, &file) == 0 && isOurLockFile(file, owner)) return fd;
      if (fd >= 0) close(fd);
    }
    if (placeLockFile(path, exists, owner, group) != 0) return -1;
  }
  errno = ENOENT;
  return -1;
}

std::string fileNamePart(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The executable's file name of the process whose /proc folder is `dir`, or empty.
std::string processExeName(const fs::path& dir) {
  std::error_code ec;
  std::string target = fs::read_symlink(dir / "exe", ec).string();
  if (!ec && !target.empty()) {
    const std::string deleted = " (deleted)";
    if (target.size() > deleted.size() && target.ends_with(deleted)) {
      target.resize(target.size() - deleted.size());
    }
    return fileNamePart(target);
  }
  std::ifstream in(dir / "cmdline", std::ios::binary);
  std::string first;
  if (!std::getline(in, first, '\0')) return {};
  return fileNamePart(first);
}

}  // namespace

void showConsoleWindow(bool /*show*/) {}

void openClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so the new one is normally `fd` itself.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0 || opened == fd) continue;
    dup2(opened, fd);
    close(opened);
  }
}

void ignoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

std::optional<std::string> volumeNameFromSources(const fs::path& mountInfo,
                                                 const fs::path& byUuidDir,
                                                 const fs::path& machineIdFile) {
  std::optional<std::string> guid;
  if (const auto root = findRootMount(mountInfo)) guid = findRootUuid(*root, byUuidDir);
  if (!guid) guid = machineIdAsGuid(machineIdFile);
  if (!guid) return std::nullopt;
  return "\\\\?\\Volume{" + *guid + "}\\";
}

std::optional<std::string> getSystemVolumeName() {
  return volumeNameFromSources("/proc/self/mountinfo", "/dev/disk/by-uuid", "/etc/machine-id");
}

std::optional<DiskSpace> getDiskFreeSpace(const std::u16string& folder) {
  const auto path = toUtf8(folder);
  struct statvfs figures {};
  if (!path || statvfs(path->c_str(), &figures) != 0) return std::nullopt;
  const std::uint64_t unit = figures.f_frsize;
  return DiskSpace{figures.f_bavail * unit, figures.f_blocks * unit, figures.f_bfree * unit};
}

bool lockExclusively(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool pathStillNames(const fs::path& path, int fd) {
  struct stat named {};
  struct stat open {};
  return lstat(path.c_str(), &named) == 0 && fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
         named.st_ino == open.st_ino;
}

bool lockIfUnused(const fs::path& path, int fd) {
  return flock(fd, LOCK_EX | LOCK_NB) == 0 && pathStillNames(path, fd);
}

int lockWhileNamed(const std::function<int(fs::path&)>& open, LockWait wait,
                   std::error_code& error) {
  for (int attempt = 1; attempt <= kNameAttempts; ++attempt) {
    fs::path path;
    const int fd = open(path);
    if (fd < 0) {
      if (errno == ENOENT) continue;  // gone between its making and its opening
      error.assign(errno, std::generic_category());
      return -1;
    }
    const int reason = lockReason(fd, wait);
    if (reason == EWOULDBLOCK) {
      close(fd);
      error.assign(reason, std::generic_category());
      return -1;
    }
    // Where the file system keeps no locks, no other process can take the name from us either.
    if (reason != 0 || pathStillNames(path, fd)) {
      error.assign(reason, std::generic_category());
      if (reason == 0) error.clear();
      return fd;
    }
    close(fd);
  }
  error = std::make_error_code(std::errc::no_such_file_or_directory);
  return -1;
}

bool endsWithSixLettersOrDigits(std::string_view name) {
  return name.size() >= 6 && std::all_of(name.end() - 6, name.end(), isLetterOrDigit);
}

std::error_code notRegularFileError() {
  static const NotRegularFileCategory category;
  return std::error_code(1, category);
}

int openRegularFile(const fs::path& path, int flags, std::error_code& error, unsigned mode) {
  const bool writes = (flags & O_ACCMODE) != O_RDONLY;
  const int fd =
      open(path.c_str(),
           (flags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (writes ? O_NOFOLLOW : 0),
           static_cast<mode_t>(mode));
  struct stat file {};
  if (fd < 0) {
    const int reason = errno;
    const int examined = writes ? lstat(path.c_str(), &file) : stat(path.c_str(), &file);
    error = examined == 0 && !S_ISREG(file.st_mode)
                ? notRegularFileError()
                : std::error_code(reason, std::generic_category());
    return -1;
  }
  if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
    error = S_ISREG(file.st_mode) ? std::error_code(errno, std::generic_category())
                                  : notRegularFileError();
    close(fd);
    return -1;
  }
  if (fcntl(fd, F_SETFL, flags & ~(O_NONBLOCK | O_TRUNC)) != 0 ||
      ((flags & O_TRUNC) != 0 && ftruncate(fd, 0) != 0)) {
    error.assign(errno, std::generic_category());
    close(fd);
    return -1;
  }
  error.clear();
  return fd;
}

fs::path descriptorPath(int fd) { return fs::path("/proc/self/fd") / std::to_string(fd); }

std::optional<FileIdentity> fileIdentity(const fs::path& path, std::error_code& error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    error.assign(errno, std::system_category());
    return std::nullopt;
  }
  error.clear();
  return FileIdentity{st.st_dev, st.st_ino};
}

std::optional<std::vector<FileIdentity>> folderAndFoldersAbove(const fs::path& folder,
                                                               std::error_code& error) {
  // Climbs through open descriptors, so that each step is the ".." of the folder examined before,
  // whatever happens to the names meanwhile.
  int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::vector<FileIdentity> chain;
  while (fd >= 0) {
    struct stat st {};
    if (fstat(fd, &st) != 0) break;
    const FileIdentity identity{st.st_dev, st.st_ino};
    // The root is its own "..".
    if (std::find(chain.begin(), chain.end(), identity) != chain.end()) {
      close(fd);
      error.clear();
      return chain;
    }
    chain.push_back(identity);
    const int parent = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int saved = errno;
    close(fd);
    errno = saved;
    fd = parent;
  }
  error.assign(errno, std::system_category());
  if (fd >= 0) close(fd);
  return std::nullopt;
}

// ---- Folders read and changed through an open descriptor.

namespace {

EntryKind entryKind(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISLNK(mode)) return EntryKind::Link;
  if (S_ISREG(mode)) return EntryKind::File;
  return EntryKind::Other;
}

}  // namespace

std::optional<OpenFolder> OpenFolder::adopt(int fd, std::error_code& error) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    error.assign(errno, std::system_category());
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  error.clear();
  return OpenFolder(fd, FileIdentity{st.st_dev, st.st_ino});
}

std::optional<OpenFolder> OpenFolder::open(const fs::path& path, std::error_code& error) {
  return adopt(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), error);
}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) close(fd_);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), identity_(other.identity_) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    identity_ = other.identity_;
  }
  return *this;
}

std::optional<OpenFolder> OpenFolder::openFolder(const std::string& name,
                                                 std::error_code& error) const {
  return adopt(openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), error);
}

std::optional<std::vector<std::string>> OpenFolder::entryNames(std::error_code& error) const {
  // A descriptor of its own, so that reading leaves this one's position alone.
  const int fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    error.assign(errno, std::system_category());
    if (fd >= 0) close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int reason = errno;
  closedir(dir);
  if (reason != 0) {
    error.assign(reason, std::system_category());
    return std::nullopt;
  }
  error.clear();
  return names;
}

std::optional<EntryStatus> OpenFolder::entryStatus(const std::string& name, bool followLink,
                                                   std::error_code& error) const {
  struct stat st {};
  if (fstatat(fd_, name.c_str(), &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    error.assign(errno, std::system_category());
    return std::nullopt;
  }
  error.clear();
  return EntryStatus{FileIdentity{st.st_dev, st.st_ino}, entryKind(st.st_mode),
                     static_cast<std::uint64_t>(st.st_size)};
}

bool OpenFolder::removeEntry(const std::string& name, std::error_code& error) const {
  if (unlinkat(fd_, name.c_str(), 0) != 0) {
    error.assign(errno, std::system_category());
    return false;
  }
  error.clear();
  return true;
}

// ---- End of the folders read and changed through an open descriptor.

fs::path temporaryFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  struct stat folder {};
  if (tmpdir != nullptr && *tmpdir != '\0' && stat(tmpdir, &folder) == 0 &&
      S_ISDIR(folder.st_mode) && access(tmpdir, W_OK | X_OK) == 0) {
    return tmpdir;
  }
  return "/tmp";
}

PrivateFolder::PrivateFolder(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}

PrivateFolder::~PrivateFolder() {
  if (fd_ >= 0) close(fd_);
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PrivateFolder makePrivateFolder(const fs::path& pattern, std::error_code& error) {
  // A clean-up that found the folder between its creation and its lock has removed it: a new one
  // is made then.
  fs::path made;
  const int fd = lockWhileNamed(
      [&](fs::path& path) {
        std::string name = pattern.string();
        if (mkdtemp(name.data()) == nullptr) return -1;
        path = made = name;
        const int opened = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (opened < 0 && errno != ENOENT) {
          const int reason = errno;
          rmdir(name.c_str());
          errno = reason;
        }
        return opened;
      },
      LockWait::Wait, error);
  if (fd < 0) return {};
  error.clear();  // where no locks are kept, no clean-up can take it either
  return PrivateFolder(made, fd);
}

RunLock::~RunLock() {
  if (fd_ >= 0) close(fd_);
}

RunLock::RunLock(RunLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RunLockState RunLock::tryLock(const fs::path& path, std::error_code& error) {
  *this = RunLock();
  const int fd = lockWhileNamed(
      [&path](fs::path& named) {
        named = path;
        return openLockFile(path);
      },
      LockWait::NoWait, error);
  if (fd < 0 && error == std::errc::operation_would_block) {
    error.clear();
    return RunLockState::Busy;
  }
  if (fd < 0 || error) {
    if (fd >= 0) close(fd);
    return RunLockState::Unusable;
  }
  fd_ = fd;
  return RunLockState::Held;
}

std::vector<LeftoverRemoval> removeAbandonedPrivateFolders(const fs::path& pattern) {
  const std::string model = pattern.filename().string();
  if (!model.ends_with("XXXXXX")) return {};
  const std::string prefix = model.substr(0, model.size() - 6);
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(pattern.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() == model.size() && name.starts_with(prefix) &&
        endsWithSixLettersOrDigits(name)) {
      found.push_back(it->path());
    }
  }
  std::vector<LeftoverRemoval> removals;
  for (const fs::path& path : found) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat folder {};
    // A folder in use holds its lock; one that cannot be locked here stays as well.
    if (fstat(fd, &folder) == 0 && folder.st_uid == geteuid() && lockIfUnused(path, fd)) {
      std::error_code reason;
      fs::remove_all(path, reason);
      removals.push_back({path, reason});
    }
    close(fd);
  }
  return removals;
}

void sleepMilliseconds(unsigned milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::vector<ProcessEntry> listProcessesIn(const fs::path& procDir, std::uint32_t leaveOut) {
  std::vector<ProcessEntry> processes;
  std::error_code ec;
  for (fs::directory_iterator it(procDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::uint32_t pid = 0;
    const auto [rest, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || rest != name.data() + name.size() || pid == leaveOut) continue;
    std::string exe = processExeName(it->path());
    if (!exe.empty()) processes.push_back({pid, std::move(exe)});
  }
  return processes;
}

std::vector<ProcessEntry> listProcesses() {
  return listProcessesIn("/proc", static_cast<std::uint32_t>(getpid()));
}

bool exeNameMatches(const std::string& exeFile, const std::string& wanted) {
  if (equalsIgnoringCase(exeFile, wanted)) return true;
  return hasExeSuffix(wanted) &&
         equalsIgnoringCase(exeFile, std::string_view(wanted).substr(0, wanted.size() - 4));
}

ProcessHandle::ProcessHandle(std::uint32_t pid, int fd) : pid_(pid), fd_(fd) {}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) close(fd_);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    pid_ = other.pid_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::optional<ProcessHandle> openProcessForTerminate(std::uint32_t pid,
                                                     const std::string& exeFile) {
  if (!isSingleProcessId(pid)) return std::nullopt;
  // Fails for a number no process holds, and with ENOSYS where the kernel has no pidfd.
  const long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return std::nullopt;
  ProcessHandle process(pid, static_cast<int>(fd));
  // The handle may name another process than the list saw if the number was reused: its name
  // is read again under the number. A signal 0 through the handle afterwards shows that the
  // handle's process was still alive, holding the number, when the name was read.
  if (processExeName(fs::path("/proc") / std::to_string(pid)) != exeFile) return std::nullopt;
  if (syscall(SYS_pidfd_send_signal, process.fd(), 0, nullptr, 0) != 0) return std::nullopt;
  return process;
}

bool terminateProcess(const ProcessHandle& process) {
  if (process.fd() < 0 || process.pid() == static_cast<std::uint32_t>(getpid())) return false;
  return syscall(SYS_pidfd_send_signal, process.fd(), SIGKILL, nullptr, 0) == 0;
}

std::string platformExecutableName(const std::string& windowsName) {
  return hasExeSuffix(windowsName) ? windowsName.substr(0, windowsName.size() - 4) : windowsName;
}

void startProgramDetached(const fs::path& program, const fs::path& workingDir) {
  // Everything the children need is prepared here: after fork only async-signal-safe calls.
  std::error_code ec;
  fs::path absoluteProgram = fs::absolute(program, ec);
  if (ec) absoluteProgram = program;
  const std::string programText = absoluteProgram.string();
  const std::string dirText = workingDir.string();
  char* const argv[] = {const_cast<char*>(programText.c_str()), nullptr};
  long openMax = sysconf(_SC_OPEN_MAX);
  if (openMax < 0 || openMax > 65536) openMax = 65536;

  const pid_t intermediate = fork();
  if (intermediate < 0) return;
  if (intermediate == 0) {
    setsid();
    // The intermediate child leaves at once: the program is handed to the system's reaper.
    if (fork() != 0) _exit(0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &defaults, nullptr);
    if (!dirText.empty() && chdir(dirText.c_str()) != 0) _exit(126);
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0) _exit(126);
    for (int fd = 0; fd <= 2; ++fd) dup2(devNull, fd);
    if (close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < openMax; ++fd) close(fd);
    }
    execv(argv[0], argv);
    _exit(127);
  }
  while (waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
  }
}
