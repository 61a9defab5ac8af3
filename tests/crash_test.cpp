// Both programs killed with SIGKILL at many moments of their work, each kill followed by a run
// that starts from what the killed one left: after every kill the files under their final names
// and the documents are whole, and a last uninterrupted run completes the work and leaves the
// player folder, the files folder and its own temporary folder (TMPDIR) as a run without a kill
// leaves them: what killed runs left there is gone. The updater stops every SorvoPlayer and
// SorvoPlayerFileManager process it sees, so each test runs in a PID namespace of its own
// (tests/CMakeLists.txt).
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/text_conversion.h"
#include "tests/support/content_set.h"
#include "tests/support/log_lines.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kToken = "tok-crash-3e8d1f";
constexpr unsigned kSeed = 20240514;

// True when `text` is one whole JSON object and nothing else; `why` tells otherwise.
bool isWholeJsonObject(const std::string& text, Json::Value* root, std::string* why) {
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  builder["strictRoot"] = true;
  builder["rejectDupKeys"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), root, why)) return false;
  if (!root->isObject()) {
    *why = "not an object";
    return false;
  }
  return true;
}

std::string randomBytes(std::mt19937& random, std::size_t size) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(byte(random));
  return bytes;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// True when `name` is a temporary file name of a whole-file write: the target's name,
// ".sorvo-tmp-" and six letters or digits ("snapshot_state.json.sorvo-tmp-Q3zK9p"); of `target`
// only, when one is given.
bool isTemporaryName(const std::string& name, const std::string& target = {}) {
  const std::string mark = ".sorvo-tmp-";
  if (name.size() <= mark.size() + 6) return false;
  const std::size_t at = name.size() - 6 - mark.size();
  if (name.compare(at, mark.size(), mark) != 0) return false;
  if (!target.empty() && name.compare(0, at, target) != 0) return false;
  return std::all_of(name.end() - 6, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// The files under `dir` (its subfolders included) that a run of either program leaves only when
// it is killed: temporaries of whole-file writes and config.json~.
std::vector<std::string> killedRunLeftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name == "config.json~" || isTemporaryName(name)) {
      found.push_back(fs::relative(entry.path(), dir).generic_string());
    }
  }
  return found;
}

// The bytes of the file at `path`, or "<missing>".
std::string bytesOf(const fs::path& path) {
  return fs::exists(path) ? readFile(path) : "<missing>";
}

// ---------------------------------------------------------------------------------------------
// File manager

// 300 media files of 4 to 64 KiB: 60 spots, 180 songs, 59 album artworks and the brand image.
ContentSet crashContentSet() {
  ContentSet content = makeContentSet(60, 180, 59, kSeed);
  std::mt19937 random(kSeed);
  std::uniform_int_distribution<std::size_t> size(4 * 1024, 64 * 1024);
  for (auto* list : {&content.spots, &content.songs, &content.albums}) {
    for (SampleMedia& media : *list) media.bytes = randomBytes(random, size(random));
  }
  content.brand->bytes = randomBytes(random, size(random));
  return content;
}

// What one look at the files folder found.
struct FilesFolderState {
  std::set<fs::path> whole;        // media files present under their final names with their bytes
  int partFiles = 0;               // "<target>.part" files
  std::set<fs::path> temporaries;  // "snapshot_state.json.XXXXXX", "snapshot.json.XXXXXX"
  bool statusFile = false;
  std::vector<std::string> problems;
};

// Checks the files folder as a killed run may leave it: every media file under its final name
// has its published bytes, snapshot.json is the whole document, snapshot_state.json is one
// whole JSON object, a ".part" file holds a beginning of its file, and nothing else is there.
FilesFolderState inspectFilesFolder(const ContentSet& content, const fs::path& files) {
  FilesFolderState state;
  if (!fs::exists(files)) return state;
  std::map<fs::path, const SampleMedia*> expected;
  for (const auto& [path, media] : expectedMediaFiles(content, files)) expected[path] = media;
  for (const auto& entry : fs::recursive_directory_iterator(files)) {
    if (!entry.is_regular_file()) continue;
    const fs::path& path = entry.path();
    const std::string name = path.filename().string();
    const std::string bytes = readFile(path);
    if (const auto found = expected.find(path); found != expected.end()) {
      if (bytes == found->second->bytes) {
        state.whole.insert(path);
      } else {
        state.problems.push_back(path.string() + " holds " + std::to_string(bytes.size()) +
                                 " bytes that are not its published " +
                                 std::to_string(found->second->bytes.size()));
      }
    } else if (endsWith(name, ".part")) {
      fs::path target = path;
      target.replace_extension();
      const auto of = expected.find(target);
      if (of == expected.end()) {
        state.problems.push_back("part file of no media file: " + path.string());
      } else if (of->second->bytes.compare(0, bytes.size(), bytes) != 0) {
        state.problems.push_back(path.string() + " is not a beginning of its file");
      }
      ++state.partFiles;
    } else if (path == files / "snapshot_state.json") {
      state.statusFile = true;
      Json::Value status;
      std::string why;
      if (!isWholeJsonObject(bytes, &status, &why)) {
        state.problems.push_back("snapshot_state.json is not a whole JSON document (" + why +
                                 "): " + bytes);
      } else if (!status.isMember("state") || !status.isMember("result")) {
        state.problems.push_back("snapshot_state.json lacks state or result: " + bytes);
      }
    } else if (path == files / "snapshot.json") {
      if (bytes != withCrLf(snapshotDocument(content))) {
        state.problems.push_back("snapshot.json is not the whole snapshot document");
      }
    } else if (path.parent_path() == files && (isTemporaryName(name, "snapshot_state.json") ||
                                               isTemporaryName(name, "snapshot.json"))) {
      state.temporaries.insert(path);
    } else if (path == files / "SorvoPlayerFileManager.files.lock") {
      // the run's lock file, empty and kept
    } else {
      state.problems.push_back("unexpected file " + path.string());
    }
  }
  return state;
}

// Media files present under their final names, by name only (cheap enough to poll).
int presentMediaFiles(const std::vector<std::pair<fs::path, const SampleMedia*>>& media) {
  int count = 0;
  for (const auto& [path, item] : media) {
    std::error_code ignored;
    if (fs::exists(path, ignored)) ++count;
  }
  return count;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

TEST(FileManagerCrash, KilledSynchronisationsLeaveOnlyWholeFilesAndTheLastRunCompletes) {
  // 256 KiB/s per connection: a file takes up to 250 ms, so kills catch bodies half written.
  const ContentSet content = crashContentSet();
  const TempDir site;
  publishContentSet(site.path(), content);
  // Every run first refreshes the updater (an empty upgrade entry is always due): kills also
  // strike its download, install and stamp.
  UpdaterRelease release;
  release.upgradeQ9 = {""};
  std::mt19937 releaseBytes(kSeed + 2);
  const std::string updaterBytes = randomBytes(releaseBytes, 48 * 1024);
  release.files = {{"updateq9", updaterBytes}};
  publishUpdaterRelease(site.path(), release);
  const NginxServer server(site.path(), false, 256 * 1024);
  const TempDir player;
  const TempDir temp;
  PlayerConfig config;
  config.baseUrl = server.baseUrl();
  config.token = kToken;
  writePlayerFolder(player.path(), config);
  const fs::path files = player / "files";
  const auto media = expectedMediaFiles(content, files);
  const int total = static_cast<int>(media.size());
  ASSERT_EQ(300, total);

  RunOptions options;
  options.cwd = player.path();
  options.env = {{"TMPDIR", temp.path().string()}};
  const std::vector<std::string> argv{builtProgram("SorvoPlayerFileManager").string()};
  const TempDir outputs;

  // A kill either comes early (start-up, snapshot, brand image, the size checks of files already
  // there) or after a few more files have arrived, at a random moment of the downloads after.
  std::mt19937 random(kSeed);
  std::bernoulli_distribution early(0.25);
  std::uniform_int_distribution<int> earlyMs(0, 300);
  std::uniform_int_distribution<int> moreFiles(0, 24);
  std::uniform_int_distribution<int> extraMs(0, 150);
  constexpr int kKills = 25;
  int killed = 0;
  int finishedFirst = 0;
  int withPartFiles = 0;
  int withTemporaries = 0;
  int withUpdateLeftovers = 0;  // temporaries of the refresh, config.json~ or package folders
  std::set<fs::path> wholeBefore;
  for (int k = 0; k < kKills; ++k) {
    const bool isEarly = early(random);
    const int target = presentMediaFiles(media) + moreFiles(random);
    const auto extra = std::chrono::milliseconds(isEarly ? earlyMs(random) : extraMs(random));
    const std::string plan = "kill " + std::to_string(k) + ": " +
                             (isEarly ? "" : "after " + std::to_string(target) + " files + ") +
                             std::to_string(extra.count()) + " ms";
    SCOPED_TRACE(plan);

    const fs::path output = outputs / ("run" + std::to_string(k));
    ChildProcess run(argv, options, output);
    if (!isEarly) {
      while (run.running() && presentMediaFiles(media) < target) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    const auto deadline = Clock::now() + extra;
    while (run.running() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    run.kill(SIGKILL);
    const int exitCode = run.wait();
    if (exitCode == 128 + SIGKILL) {
      ++killed;
    } else {
      EXPECT_EQ(0, exitCode) << readFile(output);
      ++finishedFirst;
    }
    EXPECT_EQ("", sanitizerReport(readFile(output)));

    const FilesFolderState state = inspectFilesFolder(content, files);
    EXPECT_TRUE(state.problems.empty()) << joined(state.problems);
    Json::Value stamped;
    std::string why;
    EXPECT_TRUE(isWholeJsonObject(readFile(player / "config.json"), &stamped, &why)) << why;
    for (const fs::path& path : wholeBefore) {
      EXPECT_TRUE(state.whole.count(path) > 0) << "a whole file went away: " << path;
    }
    wholeBefore = state.whole;
    if (state.partFiles > 0) ++withPartFiles;
    if (!state.temporaries.empty()) ++withTemporaries;
    if (!killedRunLeftovers(player.path()).empty() || !fs::is_empty(temp.path())) {
      ++withUpdateLeftovers;
    }
  }
  // The kills must have caught downloads in their bodies, or they tested nothing.
  EXPECT_GT(withPartFiles, 0);
  std::cout << "[ crash    ] " << killed << " kills (" << finishedFirst << " runs ended first), "
            << withPartFiles << " left .part files, " << withTemporaries
            << " left temporaries of the status file or snapshot, " << withUpdateLeftovers
            << " left leftovers of the updater refresh, " << wholeBefore.size() << " of " << total
            << " files whole before the last run\n";

  const RunResult last = runProgram(argv, options);
  EXPECT_EQ(0, last.exitCode) << last.output;
  EXPECT_EQ("", sanitizerReport(last.output));
  const FilesFolderState state = inspectFilesFolder(content, files);
  EXPECT_TRUE(state.problems.empty()) << joined(state.problems);
  EXPECT_EQ(total, static_cast<int>(state.whole.size()));
  EXPECT_EQ(0, state.partFiles);
  // What killed runs left is gone: the files folder, the player folder and the temporary folder
  // hold what a run without a kill leaves there.
  EXPECT_TRUE(state.temporaries.empty()) << state.temporaries.size() << " temporaries left";
  EXPECT_EQ(std::vector<std::string>{}, killedRunLeftovers(player.path()));
  EXPECT_EQ(updaterBytes, bytesOf(player / "updateq9"));
  Json::Value stamped;
  std::string configWhy;
  ASSERT_TRUE(isWholeJsonObject(readFile(player / "config.json"), &stamped, &configWhy))
      << configWhy;
  EXPECT_EQ("2.72.01_x64", stamped["version_q9"].asString());
  EXPECT_EQ(std::vector<std::string>{}, listFolder(temp.path()));
  ASSERT_TRUE(state.statusFile);
  Json::Value status;
  std::string why;
  ASSERT_TRUE(isWholeJsonObject(readFile(files / "snapshot_state.json"), &status, &why)) << why;
  EXPECT_EQ(10, status["result"].asInt());
  EXPECT_EQ("sincronized", status["state"].asString());
  EXPECT_EQ(total + 2, status["filesTotal"].asInt());
  EXPECT_EQ(total + 2, status["filesDownload"].asInt());
}

// ---------------------------------------------------------------------------------------------
// Updater

const char* const kBothDue =
    R"({"version":"2.72","upgrade":["2.71.07"],"version_fm":"2.72.01","upgrade_fm":["2.71"]})";
const char* const kFileManagerPackage = "SorvoPlayerFileManager_x64.zip";
const char* const kPlayerPackage = "app_xx.zip";

// One installed file of a package: where it lands in the player folder, its bytes before the
// update (none for a file the update adds) and after.
struct ProgramFile {
  std::string entry;   // name in the package
  fs::path installed;  // relative to the player folder
  std::optional<std::string> before;
  std::string after;
};

// Where a kill is aimed: a log line of the run and a random delay after it.
enum class Anchor { Start, FileManagerInstall, FileManagerStamp, PlayerInstall, PlayerStamp };
constexpr int kAnchors = 5;
const char* const kAnchorNames[kAnchors] = {"start", "file-manager install", "file-manager stamp",
                                            "player install", "player stamp"};

// Reads the messages a run appends to a log file, as they come.
class LogFollower {
 public:
  explicit LogFollower(fs::path path) : path_(std::move(path)) {
    std::error_code ignored;
    const auto size = fs::file_size(path_, ignored);
    offset_ = ignored ? 0 : size;
  }

  // Messages of the whole lines appended since the last call.
  std::vector<std::string> poll() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return {};
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string more{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    offset_ += more.size();
    pending_ += more;
    const auto end = pending_.rfind('\n');
    if (end == std::string::npos) return {};
    std::vector<std::string> lines = logMessages(pending_.substr(0, end + 1));
    pending_.erase(0, end + 1);
    all_.insert(all_.end(), lines.begin(), lines.end());
    return lines;
  }

  const std::vector<std::string>& all() const { return all_; }

 private:
  fs::path path_;
  std::uintmax_t offset_ = 0;
  std::string pending_;
  std::vector<std::string> all_;
};

// Follows an updater run's log and tells which anchors it has passed and which phases ended.
class UpdaterProgress {
 public:
  UpdaterProgress() { reached_[0] = Clock::now(); }

  void see(const std::string& line) {
    const auto now = Clock::now();
    if (line.rfind("Fazendo Download da url: ", 0) == 0) {
      inFileManager_ = endsWith(line, kFileManagerPackage);
    } else if (line == "replacing program files ...") {
      mark(inFileManager_ ? Anchor::FileManagerInstall : Anchor::PlayerInstall, now);
    } else if (line == "New FileManager updated !") {
      ended_[static_cast<int>(Anchor::FileManagerInstall)] = true;
      mark(Anchor::FileManagerStamp, now);
    } else if (line == "New player updated !") {
      ended_[static_cast<int>(Anchor::PlayerInstall)] = true;
      mark(Anchor::PlayerStamp, now);
    } else if (line.rfind("Version ", 0) == 0 && endsWith(line, " in config.json updated")) {
      ended_[static_cast<int>(inFileManager_ ? Anchor::FileManagerStamp : Anchor::PlayerStamp)] =
          true;
    }
    if (reached(Anchor::FileManagerInstall) || reached(Anchor::PlayerInstall)) {
      ended_[static_cast<int>(Anchor::Start)] = true;
    }
  }

  bool reached(Anchor a) const { return reached_[static_cast<int>(a)].has_value(); }
  bool ended(Anchor a) const { return ended_[static_cast<int>(a)]; }
  Clock::time_point at(Anchor a) const { return *reached_[static_cast<int>(a)]; }
  // The last anchor passed, and whether its phase had ended: where a kill struck.
  std::string where() const {
    for (int a = kAnchors - 1; a >= 0; --a) {
      if (reached_[a]) return std::string(ended_[a] ? "after " : "during ") + kAnchorNames[a];
    }
    return "before start";
  }

 private:
  void mark(Anchor a, Clock::time_point now) {
    if (!reached_[static_cast<int>(a)]) reached_[static_cast<int>(a)] = now;
  }
  std::optional<Clock::time_point> reached_[kAnchors];
  bool ended_[kAnchors] = {};
  bool inFileManager_ = false;
};

struct UpdaterRun {
  int exitCode = -1;
  std::string where;  // where the run stood when it ended
  std::vector<std::string> log;
  std::chrono::microseconds phase[kAnchors] = {};  // each phase's length (uninterrupted runs)
};

// "<file>.XXXXXX" of an install, "config.json~" or "config.json.XXXXXX" of a stamp.
bool isStampOrInstallTemporary(const std::string& name) {
  return name == "config.json~" || isTemporaryName(name);
}

class UpdaterCrashTest : public ::testing::Test {
 protected:
  UpdaterCrashTest() : server_(storage_.path()) {
    std::mt19937 random(kSeed + 1);
    auto file = [&](const std::string& entry, const fs::path& installed, std::size_t oldSize,
                    std::size_t newSize) {
      ProgramFile f{entry, installed, std::nullopt, randomBytes(random, newSize)};
      if (oldSize > 0) f.before = randomBytes(random, oldSize);
      return f;
    };
    fileManager_ = {
        file("SorvoPlayerFileManager", "SorvoPlayerFileManager", 1400 * 1024, 1536 * 1024),
        file("libsorvo-net.so", "libsorvo-net.so", 1024 * 1024, 1000 * 1024),
        file("fm-helper.dll", "fm-helper.dll", 480 * 1024, 512 * 1024),
        file("fm-locale.dat", "fm-locale.dat", 0, 256 * 1024),
        file("SorvoPlayerFileManager.cfg", "SorvoPlayerFileManager.cfg", 90, 120),
    };
    player_ = {
        file("app_xx.asar", "resources/app.asar", 1900 * 1024, 2048 * 1024),
        file("app-extra.pak", "resources/app-extra.pak", 0, 384 * 1024),
    };
    writeFile(storage_ / "tundrix/new01/tundrix_versions.json", kBothDue);
    publishZip(kFileManagerPackage, fileManager_);
    publishZip(kPlayerPackage, player_);
    oldConfig_ = std::string("{\n") + "  \"language\": \"xx\",\n" +
                 "  \"version\": \"2.71.07\",\n" + "  \"s3_url\": \"" + server_.baseUrl() +
                 "\",\n" + "  \"version_fm\": \"2.71.07_x64\",\n" +
                 "  \"version_q9\": \"2.71.07_x64\",\n" + "  \"token\": \"abc\"\n" + "}\n";
    newConfig_ = oldConfig_;
    newConfig_.replace(newConfig_.find("\"version\": \"2.71.07\""), 20, "\"version\": \"2.72\"");
    newConfig_.replace(newConfig_.find("\"version_fm\": \"2.71.07_x64\""), 27,
                       "\"version_fm\": \"2.72.01_x64\"");
    newConfig_ = withCrLf(newConfig_);
  }

  void publishZip(const std::string& name, const std::vector<ProgramFile>& files) {
    const TempDir build;
    std::vector<std::string> argv{"/usr/bin/zip", "-q", "-X",
                                  (storage_ / ("tundrix/new01/" + name)).string()};
    for (const ProgramFile& f : files) {
      writeFile(build / f.entry, f.after);
      argv.push_back(f.entry);
    }
    RunOptions options;
    options.cwd = build.path();
    const RunResult zip = runProgram(argv, options);
    ASSERT_EQ(0, zip.exitCode) << zip.output;
  }

  // The player folder as it was before any update, with nothing else in it.
  void resetPlayerFolder() {
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    fs::create_directories(dir_ / "resources");
    writeFile(dir_ / "config.json", oldConfig_);
    for (const auto* list : {&fileManager_, &player_}) {
      for (const ProgramFile& f : *list) {
        if (f.before) writeFile(dir_.path() / f.installed, *f.before);
      }
    }
  }

  // Runs the updater in the player folder; with `kill`, kills it `delay` after it passed the
  // anchor, and with `killWhen`, as soon as that holds (when it ends first, it ends).
  UpdaterRun runUpdater(std::optional<Anchor> kill = std::nullopt,
                        std::chrono::microseconds delay = {},
                        const std::function<bool()>& killWhen = {}) {
    RunOptions options;
    options.cwd = dir_.path();
    options.env = {{"TMPDIR", temp_.path().string()}};
    LogFollower follower(dir_ / "updateq9.log");
    const fs::path output = outputs_ / "output";
    ChildProcess child({builtProgram("updateq9").string()}, options, output);
    UpdaterProgress progress;
    Clock::time_point ends[kAnchors];
    for (;;) {
      const bool running = child.running();
      for (const std::string& line : follower.poll()) {
        progress.see(line);
        for (int a = 0; a < kAnchors; ++a) {
          if (progress.ended(static_cast<Anchor>(a)) && ends[a] == Clock::time_point{}) {
            ends[a] = Clock::now();
          }
        }
      }
      if (!running) break;
      if (kill && progress.reached(*kill) && Clock::now() >= progress.at(*kill) + delay) {
        child.kill(SIGKILL);
      }
      if (killWhen && killWhen()) child.kill(SIGKILL);
      std::this_thread::sleep_for(std::chrono::microseconds(killWhen ? 10 : 50));
    }
    UpdaterRun run;
    run.exitCode = child.wait();
    run.where = progress.where();
    run.log = follower.all();
    for (int a = 0; a < kAnchors; ++a) {
      const auto anchor = static_cast<Anchor>(a);
      if (progress.reached(anchor) && ends[a] != Clock::time_point{}) {
        run.phase[a] =
            std::chrono::duration_cast<std::chrono::microseconds>(ends[a] - progress.at(anchor));
      }
    }
    EXPECT_EQ("", sanitizerReport(readFile(output)));
    return run;
  }

  // Checks the player folder as a killed run may leave it; returns the problems found. The
  // versions in config.json only move forward: `fileManagerStamped` and `playerStamped` hold
  // what the previous look found stamped, and receive what this one finds.
  std::vector<std::string> inspectPlayerFolder(bool& fileManagerStamped, bool& playerStamped) {
    std::vector<std::string> problems;
    if (!fs::exists(dir_ / "config.json")) return {"config.json is missing"};
    const std::string text = readFile(dir_ / "config.json");
    Json::Value config;
    std::string why;
    if (!isWholeJsonObject(text, &config, &why)) {
      return {"config.json is not a whole JSON document (" + why + "): " + text};
    }
    const std::map<std::string, std::set<std::string>> allowed{
        {"language", {"xx"}},
        {"version", {"2.71.07", "2.72"}},
        {"s3_url", {server_.baseUrl()}},
        {"version_fm", {"2.71.07_x64", "2.72.01_x64"}},
        {"version_q9", {"2.71.07_x64"}},
        {"token", {"abc"}}};
    if (config.getMemberNames().size() != allowed.size()) problems.push_back("keys: " + text);
    for (const auto& [key, values] : allowed) {
      if (!config[key].isString() || values.count(config[key].asString()) == 0) {
        problems.push_back("config.json holds " + key + " = " + config[key].toStyledString());
      }
    }
    const bool fmNew = config["version_fm"].asString() == "2.72.01_x64";
    const bool playerNew = config["version"].asString() == "2.72";
    if (fileManagerStamped && !fmNew) problems.push_back("version_fm went back");
    if (playerStamped && !playerNew) problems.push_back("version went back");
    fileManagerStamped = fmNew;
    playerStamped = playerNew;

    // Each installed file holds its old or its new bytes; a stamped version has all new ones.
    auto checkFiles = [&](const std::vector<ProgramFile>& files, bool stamped) {
      for (const ProgramFile& f : files) {
        const fs::path path = dir_.path() / f.installed;
        if (!fs::exists(path)) {
          if (f.before || stamped) problems.push_back(f.installed.string() + " is missing");
          continue;
        }
        const std::string bytes = readFile(path);
        if (bytes == f.after) continue;
        if (stamped || !f.before || bytes != *f.before) {
          problems.push_back(
              f.installed.string() + " holds " + std::to_string(bytes.size()) +
              (stamped ? " bytes, not the new ones" : " bytes, neither old nor new"));
        }
      }
    };
    checkFiles(fileManager_, fmNew);
    checkFiles(player_, playerNew);
    return problems;
  }

  // Files in the player folder that are neither installed files, config.json nor the log: the
  // temporaries of an install ("<file>.XXXXXX") or a stamp (config.json~, config.json.XXXXXX).
  std::set<std::string> leftovers(std::vector<std::string>* unknown = nullptr) const {
    std::set<std::string> known{"config.json", "updateq9.lock", "updateq9.log"};
    for (const auto* list : {&fileManager_, &player_}) {
      for (const ProgramFile& f : *list) known.insert(f.installed.generic_string());
    }
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string name = fs::relative(entry.path(), dir_.path()).generic_string();
      if (known.count(name) > 0) continue;
      out.insert(name);
      if (unknown && !isStampOrInstallTemporary(entry.path().filename().string())) {
        unknown->push_back(name);
      }
    }
    return out;
  }

  std::set<std::string> tempEntries() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(temp_.path())) {
      out.insert(entry.path().filename().string());
    }
    return out;
  }

  // Runs the updater to its end and checks that both updates are complete and that the player
  // folder and the temporary folder hold what a run without a kill leaves there: nothing of
  // killed runs, nothing of its own.
  UpdaterRun finishUpdate() {
    UpdaterRun run = runUpdater();
    EXPECT_EQ(0, run.exitCode) << joined(run.log);
    EXPECT_EQ(newConfig_, bytesOf(dir_ / "config.json"));
    for (const auto* list : {&fileManager_, &player_}) {
      for (const ProgramFile& f : *list) {
        EXPECT_TRUE(bytesOf(dir_.path() / f.installed) == f.after) << f.installed;
      }
    }
    EXPECT_EQ(std::set<std::string>{}, leftovers()) << "in the player folder";
    EXPECT_EQ(std::set<std::string>{}, tempEntries()) << "in TMPDIR";
    return run;
  }

  TempDir storage_;
  NginxServer server_;
  TempDir dir_;      // the player folder
  TempDir temp_;     // TMPDIR of the updater
  TempDir outputs_;  // the programs' standard output
  std::vector<ProgramFile> fileManager_, player_;
  std::string oldConfig_, newConfig_;
};

TEST_F(UpdaterCrashTest, KilledUpdatesLeaveOldOrNewFilesAndConfigAndTheNextRunFinishes) {
  // One uninterrupted update measures how long each phase lasts; kills are spread over them.
  resetPlayerFolder();
  const UpdaterRun measured = finishUpdate();
  ASSERT_EQ("after player stamp", measured.where) << joined(measured.log);
  std::chrono::microseconds phase[kAnchors];
  for (int a = 0; a < kAnchors; ++a) {
    phase[a] = std::max(measured.phase[a], std::chrono::microseconds(200));
  }

  std::mt19937 random(kSeed);
  std::uniform_int_distribution<int> episodeKills(1, 3);
  std::uniform_real_distribution<double> share(0.0, 1.25);
  constexpr int kKills = 40;
  std::map<std::string, int> struck;  // where the kills struck
  int kills = 0;
  int episodes = 0;
  std::map<std::string, int> left;  // what the kills left for the run after them to remove
  while (kills < kKills) {
    ++episodes;
    resetPlayerFolder();
    bool fileManagerStamped = false;
    bool playerStamped = false;
    const int n = episodeKills(random);
    for (int i = 0; i < n && kills < kKills; ++i, ++kills) {
      // Aim at a phase the run still has ahead of it.
      std::vector<Anchor> ahead{Anchor::Start, Anchor::PlayerInstall, Anchor::PlayerStamp};
      if (!fileManagerStamped) {
        ahead.insert(ahead.begin() + 1, {Anchor::FileManagerInstall, Anchor::FileManagerStamp});
      }
      const Anchor anchor =
          ahead[std::uniform_int_distribution<std::size_t>(0, ahead.size() - 1)(random)];
      const auto delay = std::chrono::microseconds(static_cast<long>(
          share(random) * static_cast<double>(phase[static_cast<int>(anchor)].count())));
      const std::string plan =
          "episode " + std::to_string(episodes) + ", kill " + std::to_string(kills) + ": " +
          kAnchorNames[static_cast<int>(anchor)] + " + " + std::to_string(delay.count()) + " us";
      SCOPED_TRACE(plan);

      const UpdaterRun run = runUpdater(anchor, delay);
      if (run.exitCode == 0) {
        ++struck["ran to its end"];
      } else {
        EXPECT_EQ(128 + SIGKILL, run.exitCode) << joined(run.log);
        ++struck[run.where];
      }
      std::vector<std::string> problems = inspectPlayerFolder(fileManagerStamped, playerStamped);
      std::vector<std::string> unknown;
      leftovers(&unknown);
      for (const std::string& name : unknown) problems.push_back("unexpected file " + name);
      EXPECT_TRUE(problems.empty()) << joined(problems) << "log of the killed run:\n"
                                    << joined(run.log);
    }
    for (const std::string& name : leftovers()) {
      const std::string file = fs::path(name).filename().string();
      if (file == "config.json~" || isTemporaryName(file, "config.json")) {
        ++left[file == "config.json~" ? file : "config.json.sorvo-tmp-XXXXXX"];
      } else {
        ++left["<file>.sorvo-tmp-XXXXXX"];
      }
    }
    left["package folders"] += static_cast<int>(tempEntries().size());
    SCOPED_TRACE("episode " + std::to_string(episodes) + ": the run after the kills");
    finishUpdate();
  }

  std::ostringstream where;
  for (const auto& [place, count] : struck) where << " " << place << ": " << count << ";";
  std::cout << "[ crash    ] " << kills << " kills in " << episodes << " episodes;" << where.str()
            << " removed by the run after them: " << left["config.json.sorvo-tmp-XXXXXX"]
            << " config.json temporaries, " << left["config.json~"] << " config.json~, "
            << left["<file>.sorvo-tmp-XXXXXX"] << " install temporaries, "
            << left["package folders"] << " package folders\n";
  // Some kills must have struck inside an install or a stamp, or they tested little.
  int inside = 0;
  for (const char* phaseName :
       {"file-manager install", "file-manager stamp", "player install", "player stamp"}) {
    inside += struck[std::string("during ") + phaseName];
  }
  EXPECT_GT(inside, 0);
}

TEST_F(UpdaterCrashTest, AKillInEachDownloadInstallAndStampLeavesNothingOnceTheNextRunCompletes) {
  // Each row kills the updater as soon as the player folder or the temporary folder shows it in
  // the middle of that step, then lets the next run complete.
  auto partialDownload = [this](const std::string& part) {
    return [this, part] {
      std::error_code ec;
      for (const auto& folder : fs::directory_iterator(temp_.path(), ec)) {
        if (fs::file_size(folder.path() / part, ec) > 0 && !ec) return true;
      }
      return false;
    };
  };
  auto partialInstall = [this](const fs::path& folder, const std::string& target) {
    return [folder, target] {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (isTemporaryName(name, target) && fs::file_size(entry.path(), ec) > 0 && !ec) {
          return true;
        }
      }
      return false;
    };
  };
  auto stampCopy = [this](bool afterFileManagerStamp) {
    return [this, afterFileManagerStamp] {
      std::error_code ec;
      if (!fs::exists(dir_ / "config.json~", ec)) return false;
      const bool fileManagerStamped =
          bytesOf(dir_ / "config.json").find("2.72.01_x64") != std::string::npos;
      return fileManagerStamped == afterFileManagerStamp;
    };
  };
  const struct {
    const char* what;
    std::function<bool()> struck;
  } rows[] = {
      {"file-manager download", partialDownload("SorvoPlayerFileManager_x64.part")},
      {"player download", partialDownload("app_xx.part")},
      {"install of the file manager's executable",
       partialInstall(dir_.path(), "SorvoPlayerFileManager")},
      {"install of the player's app.asar", partialInstall(dir_ / "resources", "app.asar")},
      {"file-manager stamp", stampCopy(false)},
      {"player stamp", stampCopy(true)},
  };
  constexpr int kAttempts = 20;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    int attempts = 0;
    bool struck = false;
    while (!struck && attempts < kAttempts) {
      ++attempts;
      resetPlayerFolder();
      const UpdaterRun run = runUpdater(std::nullopt, {}, row.struck);
      struck = run.exitCode == 128 + SIGKILL && row.struck();
      bool fileManagerStamped = false;
      bool playerStamped = false;
      const std::vector<std::string> problems =
          inspectPlayerFolder(fileManagerStamped, playerStamped);
      EXPECT_TRUE(problems.empty()) << joined(problems) << joined(run.log);
    }
    EXPECT_TRUE(struck) << "no kill struck in " << kAttempts << " runs";
    const std::set<std::string> leftBefore = leftovers();
    const std::set<std::string> tempBefore = tempEntries();
    finishUpdate();
    std::cout << "[ crash    ] killed during the " << row.what << " (run " << attempts
              << "): the next run removed " << leftBefore.size() << " files of the player folder"
              << " and " << tempBefore.size() << " package folders\n";
  }
}

}  // namespace
