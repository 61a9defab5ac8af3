#include "common/program_paths.h"

#include "common/globals.h"

void resolveProgramPaths(const std::string& programName, const std::string& ownName,
                         std::filesystem::path& dir, std::filesystem::path& full) {
  // Without a name the working folder itself would pass for the program, and the log files
  // named after it would land beside that folder.
  const std::string& name = programName.empty() ? ownName : programName;
  std::string::size_type cut = name.rfind('/');
  if (cut == std::string::npos) cut = name.rfind('\\');

  dir = std::filesystem::current_path();  // the absolute form of "."
  if (cut != std::string::npos) {
    full = std::filesystem::absolute(dir / name.substr(cut + 1));
  } else {
    full = std::filesystem::absolute(name);
  }
}

void getProgramPaths(std::string programName) {
  resolveProgramPaths(programName, "SorvoPlayerFileManager", exeDirPath, exeFullPath);
}
