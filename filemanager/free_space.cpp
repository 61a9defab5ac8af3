/*
 * Measures how much space the calling user may still use on a folder's disk, through the
 * replaceable diskSpaceQuery, and logs the figures.
 */
#include "filemanager/free_space.h"

#include "common/logger.h"
#include "common/text_conversion.h"
#include "filemanager/status_file.h"

std::function<std::optional<DiskSpace>(const std::u16string&)> diskSpaceQuery = getDiskFreeSpace;

std::uint64_t getUserFreeDiskSpace(std::filesystem::path folder, bool detailed) {
  const std::u16string wide = s2ws(folder.string());
  logm("Analisando " + ws2s(wide) + " ...");
  const std::optional<DiskSpace> space = diskSpaceQuery(wide);
  // statuslogm throws, so the dereferences below run only when the query returned a value.
  if (!space) statuslogm(11, "Erro lendo espaco livre em disco");
  if (detailed) {
    const auto megabytes = [](std::uint64_t bytes) { return std::to_string(bytes >> 20); };
    logm("Disco " + folder.root_path().string() + " Tamanho Total : " +
         megabytes(space->totalBytes) + " MB, Livre no Disco " + megabytes(space->freeBytes) +
         " MB, Livre para o Usuario: " + megabytes(space->freeBytesForUser) + " MB");
  }
  // Shifting right by 20 divides by 2^20 and rounds down, so 1572863 bytes gives 1 MB.
  return space->freeBytesForUser >> 20;
}
