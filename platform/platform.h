// Stand-ins for the operating-system calls that the programs make: standard descriptors, console
// window, volume name, disk space, private folders, sleeping, and finding, stopping and starting
// processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// Shows (true) or hides (false) the program's console window. No console window exists here,
// so this does nothing.
void showConsoleWindow(bool show);

// Opens /dev/null onto each of the standard descriptors 0, 1 and 2 that is closed (as a service
// manager may start a program), so that no file the program opens later takes one of those
// numbers and gets what is meant for the console. Where /dev/null cannot be opened, the
// descriptor stays closed.
void openClosedStandardDescriptors();

// Makes a write to a pipe or socket whose reader has gone fail with an error instead of ending
// the process (SIGPIPE is ignored from here on). Programs that this process starts get the
// default back (see startProgramDetached).
void ignoreBrokenPipe();

// The volume name of the system volume in the form "\\?\Volume{GUID}\", or nothing when it
// cannot be read. Here the GUID is the filesystem UUID of the volume mounted at "/", or else
// /etc/machine-id formatted as a GUID.
std::optional<std::string> getSystemVolumeName();

struct DiskSpace {
  std::uint64_t freeBytesForUser = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t freeBytes = 0;
};

// Disk figures of the volume holding `folder` (UTF-16 path text); nothing when the query fails.
std::optional<DiskSpace> getDiskFreeSpace(const std::u16string& folder);

// The folder for temporary files: the folder that TMPDIR names when this process may create
// entries in it (it is a folder, writable and searchable for us by access()); else "/tmp", also
// when TMPDIR is unset or empty.
std::filesystem::path temporaryFolder();

// Takes an exclusive advisory lock (flock) on the open file or folder `fd`, waiting while
// another holds it; the system releases it when the last descriptor of that open file is closed,
// also when the process ends. False when the file system keeps no such locks.
bool lockExclusively(int fd);

// True when `path` still names the file or folder open as `fd`: neither removed nor replaced
// since it was opened (a link at `path` is not followed).
bool pathStillNames(const std::filesystem::path& path, int fd);

// Takes an exclusive advisory lock on `fd`, the file or folder `path` opened by a clean-up,
// without waiting. True when it got the lock and `path` still names what `fd` has open: no live
// process holds it, and it may be removed while the lock is kept.
bool lockIfUnused(const std::filesystem::path& path, int fd);

// How lockWhileNamed takes its lock.
enum class LockWait { Wait, NoWait };

// Opens a file or folder with `open`, which puts its path in the path it is given and returns its
// descriptor (or -1 with errno set), locks it exclusively (flock; with LockWait::Wait waiting
// while another holds it) and returns the descriptor once the path still names what it locked.
// Where the name was taken meanwhile (removed by a clean-up, replaced by another run) it closes
// the descriptor and calls `open` again, up to 100 times. Where the file system keeps no locks it
// returns the descriptor unlocked, with that reason in `error`; else `error` is cleared. Returns
// -1 with the reason in `error` when `open` failed, when another holds the lock under
// LockWait::NoWait (EWOULDBLOCK), or when the name never held (ENOENT). Exceptions of `open` pass.
int lockWhileNamed(const std::function<int(std::filesystem::path&)>& open, LockWait wait,
                   std::error_code& error);

// True when `name` ends in six letters or digits, as mkstemp and mkdtemp put in place of
// "XXXXXX".
bool endsWithSixLettersOrDigits(std::string_view name);

// The reason given for an entry found where a regular file is wanted that is none: a folder, a
// pipe, a device, a socket, or a link where links are not followed. Its message is
// "Not a regular file".
std::error_code notRegularFileError();

// Opens the regular file `path` with the open(2) flags `flags` (creating it with `mode` under
// O_CREAT), close-on-exec, never waiting on a pipe or a device: it opens with O_NONBLOCK, which
// is cleared once the descriptor shows a regular file, and O_TRUNC takes effect only then. Where
// `flags` open for writing, a link at `path` is not followed. Returns the descriptor; -1 with the
// reason in `error` otherwise (notRegularFileError() for an entry of another kind).
int openRegularFile(const std::filesystem::path& path, int flags, std::error_code& error,
                    unsigned mode = 0600);

// A name that opens the very file that the descriptor `fd` has open, whatever its path names now
// (/proc/self/fd/<fd>), for the streams of the standard library.
std::filesystem::path descriptorPath(int fd);

// What a file or folder is, whatever its names: its device and inode numbers. Two paths name the
// same file or folder exactly when their identities are equal, also through links, bind mounts
// and "..".
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of what `path` names, links followed. Nothing, with the system's reason in
// `error`, when it cannot be examined (also when it does not exist).
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path, std::error_code& error);

// The identities of the folder `folder` (links followed) and of every folder above it up to the
// root, the folder's own first: each next one is the folder that ".." leads to, as the system
// resolves it. Nothing, with the system's reason in `error`, when one of them cannot be examined
// (`folder` cannot be reached, or a folder on the way up forbids us to search it).
std::optional<std::vector<FileIdentity>> folderAndFoldersAbove(const std::filesystem::path& folder,
                                                               std::error_code& error);

// ---- Folders read and changed through an open descriptor: whatever happens to the names of a
// folder and of those above it meanwhile (a name swapped for a link or for another folder), each
// call acts on the folder that was opened.

// What an entry of a folder is.
enum class EntryKind { Folder, Link, File, Other };  // File: a regular file

struct EntryStatus {
  FileIdentity identity;
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;  // in bytes
};

// A folder open for reading, held by its descriptor (close-on-exec) until it is destroyed.
// Move-only.
class OpenFolder {
 public:
  // Opens the folder `path`, links followed. Nothing, with the system's reason in `error`, when
  // it is no folder or cannot be opened for reading.
  static std::optional<OpenFolder> open(const std::filesystem::path& path, std::error_code& error);
  ~OpenFolder();
  OpenFolder(OpenFolder&& other) noexcept;
  OpenFolder& operator=(OpenFolder&& other) noexcept;
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  // The identity of the open folder, read when it was opened.
  const FileIdentity& identity() const { return identity_; }

  // Opens the entry `name` of this folder as a folder without following a link: a link at
  // `name` gives nothing, with the system's reason (too many levels of links) in `error`, as does
  // an entry that is no folder or cannot be opened for reading.
  std::optional<OpenFolder> openFolder(const std::string& name, std::error_code& error) const;

  // The names of the entries, in the system's order, without "." and "..". Nothing, with the
  // system's reason in `error`, when they cannot be read.
  std::optional<std::vector<std::string>> entryNames(std::error_code& error) const;

  // What the entry `name` is: the entry itself, or with `followLink` what a link at `name` leads
  // to. Nothing, with the system's reason in `error`, when it cannot be examined (also when it
  // does not exist, or a link leads nowhere).
  std::optional<EntryStatus> entryStatus(const std::string& name, bool followLink,
                                         std::error_code& error) const;

  // Removes the entry `name`, which is not a folder; a link is removed, never what it leads to.
  // False, with the system's reason in `error`, when it cannot be removed.
  bool removeEntry(const std::string& name, std::error_code& error) const;

 private:
  OpenFolder(int fd, FileIdentity identity) : fd_(fd), identity_(identity) {}
  static std::optional<OpenFolder> adopt(int fd, std::error_code& error);
  int fd_ = -1;
  FileIdentity identity_;
};

// ---- End of the folders read and changed through an open descriptor.

// A folder made by makePrivateFolder, held under an exclusive advisory lock (flock on the open
// folder) for as long as this object lives; the system releases the lock when the process ends,
// however it ends. Move-only; an empty object holds nothing.
class PrivateFolder {
 public:
  PrivateFolder() = default;
  // Takes over `fd`, the open and locked folder `path`.
  PrivateFolder(std::filesystem::path path, int fd);
  ~PrivateFolder();  // releases the lock; the folder stays
  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Creates a new folder, readable, writable and searchable by its owner only (0700), named
// `pattern` with its final "XXXXXX" replaced by six letters or digits that no other entry of its
// folder has, and locks it from before any other process can take it for a leftover (see
// removeAbandonedPrivateFolders). Returns it and clears `error`; returns an empty object with the
// system's reason in `error` when no folder was made (also when `pattern` does not end in
// "XXXXXX").
PrivateFolder makePrivateFolder(const std::filesystem::path& pattern, std::error_code& error);

// One file or folder that a clean-up of ended runs found: removed when `error` is clear.
struct LeftoverRemoval {
  std::filesystem::path path;
  std::error_code error;
};

// Removes, with everything in it, each folder that makePrivateFolder(`pattern`) made in a
// process that has ended (its lock is gone): each entry of `pattern`'s folder named as `pattern`
// with six letters or digits in place of its "XXXXXX", that is a folder (not a link), is owned by
// this process's user and is locked by no process. Returns the folders found, with the reason
// where one could not be removed whole; nothing when the folder cannot be read.
std::vector<LeftoverRemoval> removeAbandonedPrivateFolders(const std::filesystem::path& pattern);

// What RunLock::tryLock found.
enum class RunLockState {
  Held,      // this process holds the lock now
  Busy,      // another live process holds it
  Unusable,  // the file cannot be opened or replaced, or its file system keeps no locks
};

// The lock that keeps two runs of one program apart: an exclusive advisory lock (flock) on the
// lock file `path`, held until this object is destroyed or the process ends, however it ends (the
// system releases it then, so a killed run leaves no stale lock). Only the account that runs the
// programs can take it: the file is owner-only (0600), and one made by a run as root in a folder
// of another account is given to that folder's owner. It holds no data and is never removed: a
// removed file would let a later run lock a new one beside a run still holding the old.
// Move-only; an empty object holds nothing.
class RunLock {
 public:
  RunLock() = default;
  ~RunLock();
  RunLock(RunLock&& other) noexcept;
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Tries to take the lock on `path` without waiting. The file is opened close-on-exec and
  // without waiting, so a program this process starts holds nothing and a pipe never holds the
  // run. What stands at `path` and is no lock file of ours (a link, a folder with nothing in it,
  // a pipe, or a file that another account may open or that another account owns) is replaced by
  // a new lock file; a missing one is made. After the lock is taken, `path` must still name the
  // file locked, else it starts again. A file that cannot be opened (another account's) or
  // replaced gives Unusable. Sets `error` to the system's reason when it gives Unusable and
  // clears it otherwise.
  RunLockState tryLock(const std::filesystem::path& path, std::error_code& error);

 private:
  int fd_ = -1;
};

// Waits `milliseconds`.
void sleepMilliseconds(unsigned milliseconds);

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string exeFile;  // executable file name without folder
};

// Every running process with its executable's file name (where that cannot be read, the file
// name of its first command-line argument). The calling process is left out.
std::vector<ProcessEntry> listProcesses();

// True when `exeFile` is `wanted`, ignoring letter case; a wanted "X.exe" also matches an
// executable named "X", since executables here carry no ".exe".
bool exeNameMatches(const std::string& exeFile, const std::string& wanted);

// An open handle on one process (a pidfd here). It keeps naming that process after it ended,
// so a signal sent through it never reaches another process that was given the same number.
// Move-only; the handle is closed when it is destroyed.
class ProcessHandle {
 public:
  // Takes over `fd`, an open pidfd of the process `pid`.
  ProcessHandle(std::uint32_t pid, int fd);
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  std::uint32_t pid() const { return pid_; }
  int fd() const { return fd_; }

 private:
  std::uint32_t pid_ = 0;
  int fd_ = -1;
};

// Opens a handle on the process `pid` that a process list named `exeFile`, for terminating it.
// Through the open handle it checks that the process still runs, still has `exeFile` as its
// executable's name (read as the list reads it) and may be signalled by us. Nothing when one of
// these fails: the process ended (also when not yet reaped), its number now belongs to another
// executable, or we have no right; nothing also for 0 and for numbers beyond the system's
// process ids, which would name process groups. Where the kernel has no pidfd (before Linux
// 5.3) nothing is ever opened, so no process is signalled by a number that may have been reused.
std::optional<ProcessHandle> openProcessForTerminate(std::uint32_t pid, const std::string& exeFile);

// Terminates the process of `process` at once (SIGKILL), through the handle. True on success;
// false when the process has ended meanwhile, and for the calling process itself.
bool terminateProcess(const ProcessHandle& process);

// The platform's executable for a program named "X.exe": "X" here.
std::string platformExecutableName(const std::string& windowsName);

// Starts `program` detached, in its own session, with `workingDir` as working directory,
// without waiting. A relative `program` is taken from the caller's working directory. Its
// standard streams are /dev/null; it inherits no other open file and is not our child, so it
// never lingers as a zombie of ours. Every signal has its default action and none is blocked in
// it, also those that we ignore. The outcome is not reported.
void startProgramDetached(const std::filesystem::path& program,
                          const std::filesystem::path& workingDir);

// The sources behind getSystemVolumeName and listProcesses, with their files as arguments so
// that tests can give their own.

// The volume name from `mountInfo` (laid out as /proc/self/mountinfo), `byUuidDir` (links named
// by filesystem UUID, as /dev/disk/by-uuid) and `machineIdFile` (as /etc/machine-id): the UUID
// of the link that leads to the device mounted at "/", or else the 32 hex digits of the machine
// id as a GUID 8-4-4-4-12; nothing when neither is found.
std::optional<std::string> volumeNameFromSources(const std::filesystem::path& mountInfo,
                                                 const std::filesystem::path& byUuidDir,
                                                 const std::filesystem::path& machineIdFile);

// The processes found under `procDir` (laid out as /proc), without the one numbered `leaveOut`.
std::vector<ProcessEntry> listProcessesIn(const std::filesystem::path& procDir,
                                          std::uint32_t leaveOut);
