#include "common/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Step = FileWriteError::Step;

constexpr std::size_t kCopyChunkSize = 524288;  // bytes copied per read

// Throws the failure of `step` with the reason `error` (an errno value, read by the caller before
// anything else could change errno).
[[noreturn]] void fail(Step step, const fs::path& temporary, int error, const std::string& what) {
  const std::error_code reason(error, std::generic_category());
  throw FileWriteError(step, temporary, reason, what + ": " + reason.message());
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

 private:
  int fd_;
};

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

// The temporary file of one write, created beside `target` under a name no other file has;
// removed on destruction unless it was renamed over `target`.
class TemporaryFile {
 public:
  TemporaryFile(const fs::path& target, Durability durability)
      : target_(target), durable_(durability == Durability::SurvivesPowerCut) {
    for (int attempt = 1;; ++attempt) {
      path_ = target;
      path_ += ".";
      path_ += uniqueSuffix();
      fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) break;
      const int error = errno;
      if (error != EEXIST || attempt == 100) {
        fail(Step::Create, path_, error, "Erro criando arquivo temporario " + path_.string());
      }
    }
  }

  ~TemporaryFile() {
    if (fd_ >= 0) close(fd_);
    if (!renamed_) unlink(path_.c_str());
  }

  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Gives the file the owner, group and permission bits of the target it replaces, or
  // `newFileMode` when there is none.
  void takeOwnerAndMode(const std::optional<fs::perms>& newFileMode) {
    struct stat replaced {};
    if (stat(target_.c_str(), &replaced) == 0) {
      // The owner first: a change of owner may clear the setuid and setgid bits.
      if (fchown(fd_, replaced.st_uid, replaced.st_gid) != 0 && errno != EPERM) {
        const int error = errno;
        fail(Step::Create, path_, error, "Erro ajustando dono de " + path_.string());
      }
      setMode(replaced.st_mode & 07777);
    } else if (newFileMode) {
      setMode(static_cast<mode_t>(*newFileMode & fs::perms::mask));
    }
  }

  void write(const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      const ssize_t wrote = ::write(fd_, data + done, size - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) {
        const int error = errno;
        fail(Step::Write, path_, error, "Erro gravando " + path_.string());
      }
      done += static_cast<std::size_t>(wrote);
    }
  }

  // Closes the file (flushed to disk first when durable) and renames it over the target.
  void publish() {
    if (durable_ && fsync(fd_) != 0) {
      const int error = errno;
      fail(Step::Write, path_, error, "Erro gravando " + path_.string() + " no disco");
    }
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
  }

 private:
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
  bool renamed_ = false;
};

}  // namespace

void writeFileAtomically(const fs::path& path, std::string_view bytes, Durability durability,
                         std::optional<fs::perms> newFileMode) {
  TemporaryFile temporary(path, durability);
  temporary.takeOwnerAndMode(newFileMode);
  temporary.write(bytes.data(), bytes.size());
  temporary.publish();
}

void copyFileAtomically(const fs::path& source, const fs::path& path, Durability durability,
                        std::optional<fs::perms> newFileMode) {
  const FileDescriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    const int error = errno;
    fail(Step::Read, {}, error, "Erro lendo " + source.string());
  }
  TemporaryFile temporary(path, durability);
  temporary.takeOwnerAndMode(newFileMode);
  std::vector<char> buffer(kCopyChunkSize);
  for (;;) {
    const ssize_t got = read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      fail(Step::Read, {}, error, "Erro lendo " + source.string());
    }
    if (got == 0) break;
    temporary.write(buffer.data(), static_cast<std::size_t>(got));
  }
  temporary.publish();
}
