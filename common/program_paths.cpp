#include "common/program_paths.h"

#include "common/globals.h"

void resolveProgramPaths(const std::string& programName, std::filesystem::path& dir,
                         std::filesystem::path& full) {
  std::string::size_type cut = programName.rfind('/');
  if (cut == std::string::npos) cut = programName.rfind('\\');

  dir = std::filesystem::current_path();  // the absolute form of "."
  if (programName.empty()) {
    full = dir;
  } else if (cut != std::string::npos) {
    full = std::filesystem::absolute(dir / programName.substr(cut + 1));
  } else {
    full = std::filesystem::absolute(programName);
  }
}

void getProgramPaths(std::string programName) {
  resolveProgramPaths(programName, exeDirPath, exeFullPath);
}
