#include "common/program_paths.h"

#include "common/globals.h"

void resolveProgramPaths(const std::string& programName, const std::string& ownName,
                         std::filesystem::path& dir, std::filesystem::path& full) {
  dir = std::filesystem::current_path();  // the absolute form of "."
  std::string::size_type cut = programName.rfind('/');
  if (cut == std::string::npos) cut = programName.rfind('\\');
  // Without a name, or with one that ends in a separator, the working folder itself would pass
  // for the program, and the log files named after it would be ".log" and ".tmp".
  if (programName.empty() || (cut != std::string::npos && cut + 1 == programName.size())) {
    full = std::filesystem::absolute(dir / ownName);
  } else if (cut != std::string::npos) {
    full = std::filesystem::absolute(dir / programName.substr(cut + 1));
  } else {
    full = std::filesystem::absolute(programName);
  }
}

void getProgramPaths(std::string programName) {
  resolveProgramPaths(programName, "SorvoPlayerFileManager", exeDirPath, exeFullPath);
}
