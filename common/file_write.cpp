#include "common/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;
using Step = FileWriteError::Step;

constexpr std::size_t kCopyChunkSize = 524288;                   // bytes copied per read
constexpr const char* kAccessAcl = "system.posix_acl_access";    // extended attribute of the ACL
constexpr const char* kDefaultAcl = "system.posix_acl_default";  // a folder's ACL for new files
constexpr mode_t kCreatedFileMode = 0666;  // the mode a new file is asked for when none is given

// The mark in a temporary file's name, between the target's name and six letters or digits.
constexpr std::string_view kTemporaryMark = ".sorvo-tmp-";
constexpr int kCreateAttempts = 100;  // unique names tried before a write gives up

// Throws the failure of `step` with the reason `error` (an errno value, read by the caller before
// anything else could change errno).
[[noreturn]] void fail(Step step, const fs::path& temporary, std::error_code reason,
                       const std::string& what) {
  throw FileWriteError(step, temporary, reason, what + ": " + reason.message());
}

[[noreturn]] void fail(Step step, const fs::path& temporary, int error, const std::string& what) {
  fail(step, temporary, std::error_code(error, std::generic_category()), what);
}

// Six letters or digits drawn at random, as mkstemp puts in place of "XXXXXX".
std::string uniqueSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937(seed);
  }();
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
  std::string suffix(6, ' ');
  for (char& c : suffix) c = kChars[pick(random)];
  return suffix;
}

// True for "<name>.sorvo-tmp-" and six letters or digits, the name of a write's temporary file.
bool isTemporaryName(const std::string& name) {
  constexpr std::size_t kSuffix = 6;
  if (name.size() <= kTemporaryMark.size() + kSuffix) return false;
  const std::size_t mark = name.size() - kSuffix - kTemporaryMark.size();
  return name.compare(mark, kTemporaryMark.size(), kTemporaryMark) == 0 &&
         endsWithSixLettersOrDigits(name);
}

// The umask of the process, read from the system's account of it where it gives one, so that
// no other thread sees it changed.
mode_t processUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
  }
  const mode_t mask = umask(077);
  umask(mask);
  return mask;
}

// A getxattr, lgetxattr or fgetxattr call bound to one file and one attribute name: fills the
// buffer given (or, given none, tells the size) as those calls do.
using AttributeRead = std::function<ssize_t(void* buffer, std::size_t size)>;

// Reads a whole extended attribute (an ACL) through `read` into `value`: empty when the file has
// none or its file system keeps none. False, with errno set, when it cannot be read.
bool readAttribute(const AttributeRead& read, std::string& value) {
  value.clear();
  for (;;) {
    const ssize_t size = read(nullptr, 0);
    if (size > 0) {
      value.resize(static_cast<std::size_t>(size));
      const ssize_t got = read(value.data(), value.size());
      if (got >= 0) {
        value.resize(static_cast<std::size_t>(got));
        return true;
      }
      if (errno == ERANGE) continue;  // it grew between the two calls
    }
    const int error = size == 0 ? 0 : errno;
    value.clear();
    errno = error;
    return error == 0 || error == ENODATA || error == ENOTSUP;
  }
}

// One entry of a POSIX ACL. The system keeps an ACL in an extended attribute as a 32-bit version
// (2), then per entry a tag and permission bits (16 bits each) and an id (32 bits), little-endian.
struct AclEntry {
  std::uint16_t tag;
  std::uint16_t perm;
  std::uint32_t id;
};
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08,
                        kMask = 0x10, kOther = 0x20;
constexpr std::uint32_t kAclVersion = 2;
constexpr std::size_t kAclHeaderSize = 4, kAclEntrySize = 8;

// The entries of the ACL `bytes`, as the system keeps it; nothing when `bytes` is not one.
std::optional<std::vector<AclEntry>> parseAcl(const std::string& bytes) {
  const auto number = [&](std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
  };
  if (bytes.size() < kAclHeaderSize || (bytes.size() - kAclHeaderSize) % kAclEntrySize != 0 ||
      number(0, 4) != kAclVersion) {
    return std::nullopt;
  }
  std::vector<AclEntry> entries;
  for (std::size_t at = kAclHeaderSize; at < bytes.size(); at += kAclEntrySize) {
    entries.push_back({static_cast<std::uint16_t>(number(at, 2)),
                       static_cast<std::uint16_t>(number(at + 2, 2) & 07), number(at + 4, 4)});
  }
  return entries;
}

// The ACL of `entries` as the system keeps it.
std::string aclBytes(const std::vector<AclEntry>& entries) {
  std::string bytes;
  const auto put = [&](std::uint32_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  put(kAclVersion, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return bytes;
}

// The permission bits of the entry of the tag `tag` in `acl`, or `absent` when it has none.
mode_t aclPerm(const std::vector<AclEntry>& acl, std::uint16_t tag, mode_t absent) {
  const auto entry =
      std::find_if(acl.begin(), acl.end(), [&](const AclEntry& e) { return e.tag == tag; });
  return entry == acl.end() ? absent : entry->perm;
}

// The permission bits that a file created in `folder` with kCreatedFileMode gets: the folder's
// default ACL masked by that mode where the folder has one, else that mode less the umask.
mode_t createdFileMode(const fs::path& folder) {
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  std::string bytes;
  const bool read = readAttribute(
      [&](void* buffer, std::size_t size) {
        return getxattr(dir.c_str(), kDefaultAcl, buffer, size);
      },
      bytes);
  const std::optional<std::vector<AclEntry>> acl =
      read && !bytes.empty() ? parseAcl(bytes) : std::nullopt;
  if (!acl) return kCreatedFileMode & ~processUmask();
  const mode_t group = aclPerm(*acl, kMask, aclPerm(*acl, kGroupObj, 0));
  return ((aclPerm(*acl, kUserObj, 0) << 6) | (group << 3) | aclPerm(*acl, kOther, 0)) &
         kCreatedFileMode;
}

// The access of a file of the status `st` whose access ACL `readAcl` reads. Where that ACL cannot
// be read, owner-only: the owner's bits of its mode and no ACL.
FileAccess accessOf(const struct stat& st, const AttributeRead& readAcl) {
  FileAccess access{fs::perms(st.st_mode & 07777), st.st_gid, {}};
  if (!readAttribute(readAcl, access.acl) || (!access.acl.empty() && !parseAcl(access.acl))) {
    access.mode &= fs::perms::owner_all;
    access.acl.clear();
  }
  return access;
}

// How a new file stands to the file whose access it is narrowed to.
struct Succession {
  bool inPlace;    // it replaces that very file; else it is another (a link's target, a copy)
  bool sameOwner;  // it has that file's owner
  bool sameGroup;  // it has that file's group
};

// What a new file is given: permission bits, and an access ACL (empty: none).
struct Permissions {
  mode_t mode;
  std::string acl;
};

// The narrowing rule of every file the programs write from another's access: the permissions of
// a new file that give no account but its owner access that `old` did not give.
// - Setuid and setgid only in place with the same owner and group; sticky only in place.
// - The owner's bits as they are.
// - In place, with an ACL: the ACL, its `group::` entry emptied where the group is not the same,
//   and the others' entry then kept to no more than that entry gave.
// - With the same group and no ACL: the group's and the others' bits as they are.
// - Otherwise no ACL, and the group and the others alike get what every account but the owner
//   had: the others' bits, no more than the group's bits or, with an ACL, than each entry of the
//   group class (`group::`, named users and groups) through the mask.
Permissions narrowedPermissions(const FileAccess& old, const Succession& succession) {
  const mode_t mode = static_cast<mode_t>(old.mode & fs::perms::mask);
  mode_t special = succession.inPlace ? (mode & S_ISVTX) : 0;
  if (succession.inPlace && succession.sameOwner && succession.sameGroup) {
    special |= mode & (S_ISUID | S_ISGID);
  }
  const mode_t owner = (mode >> 6) & 07;
  const mode_t group = (mode >> 3) & 07;
  const mode_t other = mode & 07;
  std::vector<AclEntry> acl = parseAcl(old.acl).value_or(std::vector<AclEntry>{});
  const mode_t mask = aclPerm(acl, kMask, 07);
  if (!acl.empty() && succession.inPlace) {
    if (!succession.sameGroup) {
      const mode_t groupObj = aclPerm(acl, kGroupObj, 0) & mask;
      for (AclEntry& e : acl) {
        if (e.tag == kGroupObj) e.perm = 0;
        if (e.tag == kOther) e.perm &= groupObj;
      }
    }
    // The ACL sets the bits: the owner's from `user::`, the group's from the mask (or `group::`).
    return {special | (aclPerm(acl, kUserObj, owner) << 6) |
                (aclPerm(acl, kMask, aclPerm(acl, kGroupObj, 0)) << 3) | aclPerm(acl, kOther, 0),
            aclBytes(acl)};
  }
  if (acl.empty() && succession.sameGroup) {
    return {special | (owner << 6) | (group << 3) | other, {}};
  }
  mode_t everyone = other & (acl.empty() ? group : 07);
  for (const AclEntry& e : acl) {
    if (e.tag == kGroupObj || e.tag == kUser || e.tag == kGroup) everyone &= e.perm & mask;
  }
  return {special | (owner << 6) | (everyone << 3) | everyone, {}};
}

// Removes the access ACL of the open file `fd`. A file without one, or a file system without
// ACLs, is no error. False, with errno set, when the removal fails.
bool removeAccessAcl(int fd) {
  return fremovexattr(fd, kAccessAcl) == 0 || errno == ENODATA || errno == ENOTSUP;
}

// A file descriptor closed on destruction.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all `size` bytes at `data` to `fd`, the open file `path`.
void writeAll(int fd, const fs::path& path, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t wrote = ::write(fd, data + done, size - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      const int error = errno;
      fail(Step::Write, path, error, "Erro gravando " + path.string());
    }
    done += static_cast<std::size_t>(wrote);
  }
}

// Flushes the folder `folder` to disk, so that a rename in it survives a power cut. A file
// system that cannot flush folders (EINVAL) is no error.
void flushFolder(const fs::path& folder) {
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  const FileDescriptor fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || (fsync(fd.get()) != 0 && errno != EINVAL)) {
    const int error = errno;
    fail(Step::FlushFolder, {}, error, "Erro gravando " + dir.string() + " no disco");
  }
}

// Opens the regular file `source` to read it, never waiting on a pipe or a device. Throws
// FileWriteError (Read) naming it and the reason.
int openToRead(const fs::path& source) {
  std::error_code error;
  const int fd = openRegularFile(source, O_RDONLY, error);
  if (fd < 0) fail(Step::Read, {}, error, "Erro lendo " + source.string());
  return fd;
}

// Reads the open file `fd`, which is `source`, to its end, handing each piece read to `take`.
// Throws FileWriteError (Read) naming `source` and the system's reason.
void readAll(int fd, const fs::path& source,
             const std::function<void(const char*, std::size_t)>& take) {
  std::vector<char> buffer(kCopyChunkSize);
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      fail(Step::Read, {}, error, "Erro lendo " + source.string());
    }
    if (got == 0) return;
    take(buffer.data(), static_cast<std::size_t>(got));
  }
}

// Creates a file of a name no other file has beside `target` ("<target>.sorvo-tmp-XXXXXX", its
// name put in `path`), owner-only, and locks it. Returns its descriptor.
int createLockedTemporary(const fs::path& target, fs::path& path) {
  int attempt = 0;
  const auto create = [&](fs::path& made) {
    for (;;) {
      made = target;
      made += kTemporaryMark;
      made += uniqueSuffix();
      // Owner-only from the start: another account that opened it before its final mode is set
      // would keep its descriptor and read what is written later.
      const int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        if (temporaryFileProbe) temporaryFileProbe(made, TemporaryFileStage::Created);
        path = made;
        return fd;
      }
      const int error = errno;
      if (error != EEXIST || ++attempt == kCreateAttempts) {
        fail(Step::Create, made, error, "Erro criando arquivo temporario " + made.string());
      }
    }
  };
  // A clean-up that found the file between its creation and its lock has removed it: the write
  // then starts again under a new name.
  std::error_code error;
  const int fd = lockWhileNamed(create, LockWait::Wait, error);
  if (fd < 0) fail(Step::Create, path, error, "Erro criando arquivo temporario " + path.string());
  return fd;
}

// The temporary file of one write, created beside `target` under a name no other file has and
// held locked until it is renamed over `target` or removed; removed on destruction unless it was
// renamed.
class TemporaryFile {
 public:
  TemporaryFile(const fs::path& target, Durability durability)
      : target_(target), durable_(durability == Durability::SurvivesPowerCut) {
    fd_ = createLockedTemporary(target, path_);
  }

  ~TemporaryFile() {
    if (!renamed_) unlink(path_.c_str());
    if (fd_ >= 0) close(fd_);
    if (lock_ >= 0) close(lock_);
  }

  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Gives the file the owner and group of the file it replaces where the process may, then the
  // access that file gave, narrowed (`narrowedPermissions`) where the owner or group differs; or
  // `newFileMode` (without one, what a file created here gets) when it replaces none. A symbolic
  // link in place of the target is replaced itself: the file it names lends neither its owner nor
  // its ACL, and only as much of its mode as gives nobody more access (`takeModeThroughLink`).
  void takeOwnerAndMode(const std::optional<fs::perms>& newFileMode) {
    struct stat replaced {};
    if (lstat(target_.c_str(), &replaced) != 0) {
      setMode(newFileMode ? static_cast<mode_t>(*newFileMode & fs::perms::mask)
                          : createdFileMode(target_.parent_path()));
      probe(TemporaryFileStage::ModeTaken);
    } else if (S_ISLNK(replaced.st_mode)) {
      takeModeThroughLink(newFileMode);
    } else {
      const FileAccess access = accessOf(replaced, [&](void* buffer, std::size_t size) {
        return lgetxattr(target_.c_str(), kAccessAcl, buffer, size);
      });
      // The owner first, while the file is still owner-only: a change of owner clears the setuid
      // and setgid bits, and the ACL's `user::` and `group::` entries name the file's owner and
      // group.
      const struct stat own = takeOwner(replaced.st_uid, replaced.st_gid);
      takePermissions(narrowedPermissions(access, {.inPlace = true,
                                                   .sameOwner = own.st_uid == replaced.st_uid,
                                                   .sameGroup = own.st_gid == replaced.st_gid}));
    }
    probe(TemporaryFileStage::Prepared);
  }

  // Gives the file no more access than `original` gave (`narrowedPermissions`, as a file beside
  // it), or the permission bits `unknown` when that is not known, and no access ACL: one it took
  // from its folder could name others.
  void narrowTo(const std::optional<FileAccess>& original, mode_t unknown) {
    takeNarrowed(original, unknown);
    probe(TemporaryFileStage::Prepared);
  }

  void write(const char* data, std::size_t size) { writeAll(fd_, path_, data, size); }

  // Gives back setuid and setgid bits that the write cleared, closes the file (flushed to disk
  // first when durable) and renames it over the target.
  void publish() { close(publishHoldingLock()); }

  // As `publish`, and hands the caller a descriptor of the renamed file that holds its lock.
  int publishHoldingLock() {
    if (modeAfterWrite_) setMode(*modeAfterWrite_);
    probe(TemporaryFileStage::Written);
    if (durable_ && fsync(fd_) != 0) {
      const int error = errno;
      fail(Step::Write, path_, error, "Erro gravando " + path_.string() + " no disco");
    }
    // A second descriptor of the same open file keeps the lock from the close to the rename.
    lock_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    const int closed = close(fd_);
    const int closeError = errno;
    fd_ = -1;
    if (closed != 0) fail(Step::Write, path_, closeError, "Erro gravando " + path_.string());
    if (rename(path_.c_str(), target_.c_str()) != 0) {
      const int error = errno;
      fail(Step::Rename, path_, error,
           "Erro renomeando " + path_.string() + " para " + target_.string());
    }
    renamed_ = true;
    if (durable_) flushFolder(target_.parent_path());
    return std::exchange(lock_, -1);
  }

 private:
  // The mode of a file that replaces a link: the mode of the file the link names, narrowed so
  // that nobody gets more access than that file gave; owner-only where the link names nothing
  // (the owner's bits of `newFileMode`, or 0600). An ACL the file took from its folder goes.
  void takeModeThroughLink(const std::optional<fs::perms>& newFileMode) {
    std::optional<FileAccess> named;
    struct stat st {};
    if (stat(target_.c_str(), &st) == 0) {
      named = accessOf(st, [&](void* buffer, std::size_t size) {
        return getxattr(target_.c_str(), kAccessAcl, buffer, size);
      });
    }
    takeNarrowed(named,
                 newFileMode ? static_cast<mode_t>(*newFileMode & fs::perms::owner_all) : 0600);
  }

  // As `narrowTo`, without the probe.
  void takeNarrowed(const std::optional<FileAccess>& original, mode_t unknown) {
    struct stat own {};
    if (original && fstat(fd_, &own) == 0) {
      takePermissions(narrowedPermissions(
          *original,
          {.inPlace = false, .sameOwner = false, .sameGroup = own.st_gid == original->group}));
    } else {
      takePermissions({unknown, {}});
    }
  }

  // Gives the file the owner `uid` and group `gid` where the process may (a process that is not
  // privileged may not give a file away, but may give it a group of its own), or else the group
  // alone. Returns the file's status afterwards.
  struct stat takeOwner(uid_t uid, gid_t gid) {
    bool done = fchown(fd_, uid, gid) == 0;
    if (!done && errno == EPERM) {
      done = fchown(fd_, static_cast<uid_t>(-1), gid) == 0 || errno == EPERM;
    }
    struct stat own {};
    if (!done || fstat(fd_, &own) != 0) {
      const int error = errno;
      fail(Step::Create, path_, error, "Erro ajustando dono de " + path_.string());
    }
    probe(TemporaryFileStage::OwnerTaken);
    return own;
  }

  // Gives the file the access ACL of `permissions` (or removes any ACL, one it took from its
  // folder's default ACL among them, where that has none), then its permission bits: the ACL
  // first, as a change of the bits also widens the ACL's mask, which opens the file to every
  // user and group that the ACL names. Setuid and setgid bits are given again once written.
  void takePermissions(const Permissions& permissions) {
    const std::string& acl = permissions.acl;
    if (acl.empty() ? !removeAccessAcl(fd_)
                    : fsetxattr(fd_, kAccessAcl, acl.data(), acl.size(), 0) != 0) {
      const int error = errno;
      fail(Step::Create, path_, error, "Erro ajustando permissoes de " + path_.string());
    }
    probe(TemporaryFileStage::AclTaken);
    setMode(permissions.mode);
    probe(TemporaryFileStage::ModeTaken);
    if ((permissions.mode & (S_ISUID | S_ISGID)) != 0) modeAfterWrite_ = permissions.mode;
  }

  void probe(TemporaryFileStage stage) const {
    if (temporaryFileProbe) temporaryFileProbe(path_, stage);
  }

  void setMode(mode_t mode) {
    if (fchmod(fd_, mode) != 0) {
      const int error = errno;
      fail(Step::Create, path_, error, "Erro ajustando permissoes de " + path_.string());
    }
  }

  fs::path target_;
  bool durable_;
  fs::path path_;
  int fd_ = -1;
  int lock_ = -1;  // holds the lock after `fd_` is closed
  bool renamed_ = false;
  std::optional<mode_t> modeAfterWrite_;  // set again once written: setuid or setgid kept
};

// Refuses a target that is neither a regular file nor a link (a folder, a pipe, a device, a
// socket): it is not ours to replace. Throws FileWriteError (Create).
void refuseOddTarget(const fs::path& target) {
  struct stat named {};
  if (lstat(target.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISLNK(named.st_mode)) {
    fail(Step::Create, {}, notRegularFileError(), "Erro gravando " + target.string());
  }
}

}  // namespace

std::function<void(const fs::path&, TemporaryFileStage)> temporaryFileProbe;

void writeFileAtomically(const fs::path& path, std::string_view bytes, Durability durability,
                         std::optional<fs::perms> newFileMode) {
  refuseOddTarget(path);
  TemporaryFile temporary(path, durability);
  temporary.takeOwnerAndMode(newFileMode);
  temporary.write(bytes.data(), bytes.size());
  temporary.publish();
}

void copyFileAtomically(const fs::path& source, const fs::path& path, Durability durability,
                        std::optional<fs::perms> newFileMode) {
  const FileDescriptor in(openToRead(source));
  refuseOddTarget(path);
  TemporaryFile temporary(path, durability);
  temporary.takeOwnerAndMode(newFileMode);
  readAll(in.get(), source,
          [&](const char* data, std::size_t size) { temporary.write(data, size); });
  temporary.publish();
}

std::vector<LeftoverRemoval> removeAbandonedTemporaries(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (isTemporaryName(it->path().filename().string())) found.push_back(it->path());
  }
  const auto always = [] { return true; };
  std::vector<LeftoverRemoval> removals;
  for (const fs::path& path : found) {
    std::error_code reason;
    const bool removed = removeIfAbandoned(path, always, reason);
    if (removed || reason) removals.push_back({path, reason});
  }
  return removals;
}

ReadDocument readDocument(const fs::path& path) {
  const FileDescriptor in(openToRead(path));
  ReadDocument document;
  struct stat st {};
  if (fstat(in.get(), &st) == 0) {
    document.access = accessOf(st, [&](void* buffer, std::size_t size) {
      return fgetxattr(in.get(), kAccessAcl, buffer, size);
    });
  }
  readAll(in.get(), path,
          [&](const char* data, std::size_t size) { document.bytes.append(data, size); });
  return document;
}

LockedCopy::LockedCopy(const fs::path& path) : path_(path) {
  const auto open = [&](fs::path& named) {
    named = path;
    created_ = true;
    int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (opened >= 0 || errno != EEXIST) return opened;
    created_ = false;
    std::error_code error;
    opened = openRegularFile(path, O_WRONLY, error);
    if (opened >= 0 || error != notRegularFileError()) {
      errno = error.value();
      return opened;
    }
    // The name is ours: a link, a pipe or an empty folder there is replaced by a new copy.
    if (unlink(path.c_str()) != 0 && (errno != EISDIR || rmdir(path.c_str()) != 0)) {
      const int reason = errno;
      fail(Step::Create, {}, reason, "Erro criando " + path.string());
    }
    errno = ENOENT;  // made again at the next attempt
    return -1;
  };
  // A copy left by an ended process may be taken by a clean-up before this lock, and the copy of
  // a live holder is removed before it lets go: it is gone then, and a new one is made. Where the
  // file system keeps no locks, it is used unlocked.
  std::error_code error;
  fd_ = lockWhileNamed(open, LockWait::Wait, error);
  if (fd_ < 0) fail(Step::Create, {}, error, "Erro criando " + path.string());
}

LockedCopy::~LockedCopy() {
  if (fd_ < 0) return;
  if (created_ && !written_ && pathStillNames(path_, fd_)) unlink(path_.c_str());
  close(fd_);
}

void LockedCopy::write(std::string_view bytes, const std::optional<FileAccess>& original) {
  // The document goes into a new file that then takes the copy's place, held locked before the
  // lock of the file it replaces is let go: a copy left by an earlier stamp may be open elsewhere
  // since a time it was more open.
  TemporaryFile temporary(path_, Durability::Ordinary);
  temporary.narrowTo(original, 0600);
  temporary.write(bytes.data(), bytes.size());
  const int held = temporary.publishHoldingLock();
  close(fd_);
  fd_ = held;
  written_ = true;
}

void LockedCopy::remove() {
  if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
    throw fs::filesystem_error("cannot remove", path_,
                               std::error_code(errno, std::generic_category()));
  }
}

bool removeIfAbandoned(const fs::path& path, const std::function<bool()>& removable,
                       std::error_code& error) {
  error.clear();
  struct stat named {};
  if (lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
  const FileDescriptor fd(
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  // A file that cannot be opened or locked here cannot be told from one in use: it stays.
  if (fd.get() < 0 || !lockIfUnused(path, fd.get()) || !removable()) return false;
  if (unlink(path.c_str()) != 0) {
    if (errno != ENOENT) error.assign(errno, std::generic_category());
    return false;
  }
  return true;
}
