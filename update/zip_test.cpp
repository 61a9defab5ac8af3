/*
 * Checks ZipReader against archives built by makeZip and by the zip program. It covers entry order
 * and folder flags, content read with each method across chunk boundaries, and the refusal of
 * files that are not archives. It also covers failures on damaged data or a failing stream, and
 * the Unix modes that entries record. Each failure must log exactly the exception's text.
 */
#include "update/zip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <sstream>
#include <stdexcept>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_test_support.h"

namespace {

// Bytes that do not repeat in short cycles, so compression cannot hide a lost chunk.
std::string patternBytes(std::size_t size) {
  // Each step advances a 32-bit linear congruential state and keeps its top byte, so the bytes
  // carry no short repeats.
  std::string bytes(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

std::string readEntryText(const ZipReader& reader, const ZipEntryInfo& entry) {
  std::ostringstream out;
  reader.readEntry(entry, out);
  return out.str();
}

}  // namespace

TEST(ZipReader, ListsEntriesInArchiveOrderAndReadsEveryMethod) {
  TempDir dir;
  // Three full chunks plus 17 bytes take four reads with data, the last one short, so a dropped or
  // doubled chunk changes the result.
  const std::string big = patternBytes(3 * ZipReader::kChunkSize + 17);
  makeZip(dir / "p.zip", {{"b.dll", big, ZipMethod::Bzip2},
                          {"a.exe", "small", ZipMethod::Deflate},
                          {"sub/", "", ZipMethod::Folder},
                          {"c.txt", "", ZipMethod::Store}});
  LogCapture log;
  const ZipReader reader(dir / "p.zip");
  const std::vector<ZipEntryInfo> entries = reader.entries();

  ASSERT_EQ(4u, entries.size());
  const std::vector<std::pair<std::string, bool>> want = {
      {"b.dll", false}, {"a.exe", false}, {"sub/", true}, {"c.txt", false}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].first, entries[i].name) << i;
    EXPECT_EQ(want[i].second, entries[i].isFolder) << i;
  }
  EXPECT_EQ(big, readEntryText(reader, entries[0]));
  EXPECT_EQ("small", readEntryText(reader, entries[1]));
  // An empty stored entry yields an empty string, not a failure.
  EXPECT_EQ("", readEntryText(reader, entries[3]));
  // A successful open, listing and read logs nothing.
  EXPECT_TRUE(log.messages().empty());
}

TEST(ZipReader, RefusesWhatIsNotAZipArchive) {
  TempDir dir;
  writeFile(dir / "html.zip", "<html><body>Not Found</body></html>");
  writeFile(dir / "empty.zip", "");
  // An HTML page, an empty file and a missing path must each fail in the constructor.
  for (const std::string name : {"html.zip", "empty.zip", "missing.zip"}) {
    LogCapture log;
    try {
      ZipReader reader(dir / name);
      ADD_FAILURE() << name << " opened";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      EXPECT_EQ(0u, text.find("Erro abrindo pacote " + (dir / name).string() + ": ")) << text;
      // The one logged line is the exception's own text.
      EXPECT_EQ(std::vector<std::string>{text}, log.messages()) << name;
    }
  }
}

TEST(ZipReader, FailsOnDamagedEntryData) {
  TempDir dir;
  const std::string content(1000, 'q');
  makeZip(dir / "p.zip", {{"a.bin", content, ZipMethod::Store}});
  std::string bytes = readFile(dir / "p.zip");
  // Stored data sits in the file unchanged, so the content can be found and altered in place.
  const auto at = bytes.find(content);
  ASSERT_NE(std::string::npos, at);
  bytes[at + 500] = 'X';  // the stored CRC no longer matches
  writeFile(dir / "p.zip", bytes);

  LogCapture log;
  const ZipReader reader(dir / "p.zip");
  std::ostringstream out;
  EXPECT_THROW(reader.readEntry(reader.entries().at(0), out), std::runtime_error);
  ASSERT_EQ(1u, log.messages().size());
  EXPECT_EQ(0u, log.messages()[0].find("Erro lendo entrada a.bin de ")) << log.messages()[0];
}

TEST(ZipReader, FailsWhenTheOutputTakesNotEveryByte) {
  TempDir dir;
  makeZip(dir / "p.zip", {{"a.bin", "content", ZipMethod::Deflate}});
  LogCapture log;
  const ZipReader reader(dir / "p.zip");
  std::ostringstream out;
  // The stream refuses every write from the start, so writing the first chunk fails.
  out.setstate(std::ios::badbit);
  EXPECT_THROW(reader.readEntry(reader.entries().at(0), out), std::runtime_error);
  ASSERT_EQ(1u, log.messages().size());
  EXPECT_EQ(0u, log.messages()[0].find("Erro gravando entrada a.bin de ")) << log.messages()[0];
}

TEST(ZipReader, GivesTheUnixModeAnEntryRecords) {
  TempDir dir;
  struct Case {
    std::string name;
    ZipAttributes attributes;
    std::uint32_t recorded;
    std::optional<std::uint32_t> want;
  };
  // Worked cases: 0100755 loses its file type bits and gives 0755, 0104755 keeps setuid as 04755,
  // and 0750 without type bits is kept. A recorded zero and an MS-DOS entry give no mode, and the
  // library's default attributes give 0666.
  const std::vector<Case> cases = {
      {"default", ZipAttributes::LibraryDefault, 0, 0666},
      {"program", ZipAttributes::UnixMode, 0100755, 0755},
      {"private", ZipAttributes::UnixMode, 0100640, 0640},
      {"setuid", ZipAttributes::UnixMode, 0104755, 04755},
      {"bits-only", ZipAttributes::UnixMode, 0750, 0750},
      {"no-mode", ZipAttributes::UnixMode, 0, std::nullopt},
      {"dos", ZipAttributes::MsDos, 0, std::nullopt},
  };
  std::vector<ZipItem> items;
  for (const Case& c : cases)
    items.push_back({c.name, "x", ZipMethod::Deflate, c.attributes, c.recorded});
  makeZip(dir / "p.zip", items);
  const std::vector<ZipEntryInfo> entries = ZipReader(dir / "p.zip").entries();
  ASSERT_EQ(cases.size(), entries.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].want, entries[i].unixMode) << cases[i].name;
  }

  // The zip program records the mode of each file it packs.
  const std::vector<std::pair<std::string, mode_t>> files = {
      {"a.sh", 0755}, {"b.txt", 0640}, {"c.bin", 04711}};
  // zip runs in the folder with bare names, so the entries are named a.sh, b.txt and c.bin, in
  // that order.
  std::vector<std::string> argv{"/usr/bin/zip", "-q", "-X", (dir / "tool.zip").string()};
  for (const auto& [name, mode] : files) {
    writeFile(dir / name, "x");
    ASSERT_EQ(0, chmod((dir / name).c_str(), mode));
    argv.push_back(name);
  }
  RunOptions options;
  options.cwd = dir.path();
  const RunResult zip = runProgram(argv, options);
  ASSERT_EQ(0, zip.exitCode) << zip.output;
  const std::vector<ZipEntryInfo> packed = ZipReader(dir / "tool.zip").entries();
  ASSERT_EQ(files.size(), packed.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    // 04711 checks that the setuid bit also survives packing by the zip program.
    EXPECT_EQ(std::optional<std::uint32_t>(files[i].second), packed[i].unixMode) << files[i].first;
  }
}
