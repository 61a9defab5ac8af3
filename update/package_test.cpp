/*
 * Tests the package folder's life cycle and the two package steps against real files. Workspaces
 * nest and are removed with their content, and each step throws when no workspace exists. Partial
 * names and plain-name checks follow their rules. Downloads from a local test server land byte for
 * byte under the package name, and unpacking either writes entries in archive order or fails whole
 * before writing. LogCapture pins the exact log lines, so most tests check both the files left and
 * the messages produced.
 */
#include "update/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <stdexcept>

#include "common/globals.h"
#include "tests/support/nginx.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_test_support.h"
#include "update/install.h"
#include "update/update_settings.h"

namespace fs = std::filesystem;

namespace {

// A zip archive with no entries: only the end-of-central-directory record.
const std::string kEmptyZip = std::string("PK\x05\x06", 4) + std::string(18, '\0');

}  // namespace

TEST(PackageWorkspace, IsAPrivateFolderRemovedWithItsFiles) {
  fs::path outerPath;
  {
    const PackageWorkspace outer;
    outerPath = outer.path();
    EXPECT_EQ(fs::temp_directory_path(), outerPath.parent_path());
    // Masking with perms::all must leave exactly 0700: no group or other bits.
    EXPECT_EQ(fs::perms::owner_all, fs::status(outerPath).permissions() & fs::perms::all);
    EXPECT_EQ(outerPath, packageFolder());
    // Files are written so that the existence check after the scope proves a non-empty folder is
    // removed.
    writeFile(outerPath / "updateq9_x64.zip", "zip");
    writeFile(outerPath / "a.exe", "exe");
    {
      // A nested workspace becomes current and, when it ends, hands back the outer one rather than
      // an empty path.
      const PackageWorkspace inner;
      EXPECT_NE(outerPath, inner.path());
      EXPECT_EQ(inner.path(), packageFolder());
    }
    EXPECT_EQ(outerPath, packageFolder());
  }
  EXPECT_FALSE(fs::exists(outerPath));
  // Started before the failing call so that the line logAndThrow writes goes to the capture.
  LogCapture log;
  EXPECT_THROW(packageFolder(), std::runtime_error);
}

// With no workspace alive, download, unpack and install each throw, and the install target stays
// empty; updateFiles also takes its source from packageFolder().
TEST(PackageWorkspace, EveryPackageStepNeedsOne) {
  TempDir dir;
  LogCapture log;
  std::vector<std::string> names;
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"download", [] { downloadNewCompressedVersion("updateq9_x64.zip"); }},
      {"unpack", [&] { decompressNewVersion("updateq9_x64.zip", names); }},
      {"install", [&] { updateFiles(dir.path(), {"a.exe"}, "", ""); }},
  };
  for (const auto& [step, run] : steps) EXPECT_THROW(run(), std::runtime_error) << step;
  EXPECT_TRUE(listFolder(dir.path()).empty());
}

TEST(PartialFileName, ReplacesTheLastExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"updateq9_x64.zip", "updateq9_x64.part"},
      {"app_.zip", "app_.part"},
      {"a.b.zip", "a.b.part"},
      {"package", "package.part"},
      {".zip", ".part"},
  };
  // ".zip" shows that a leading dot counts as the extension dot, leaving only ".part".
  for (const auto& [package, want] : cases) EXPECT_EQ(want, partialFileName(package)) << package;
}

TEST(IsPlainFileName, AcceptsOnlyNamesThatStayInTheirFolder) {
  // " x" and "a b.dll" show that spaces are allowed; only separators, colons and the exact dot
  // names are refused.
  for (const std::string name : {"a.exe", "app_xx.asar", "..a", "a..", " x", "a b.dll"}) {
    EXPECT_TRUE(isPlainFileName(name)) << name;
  }
  for (const std::string name : {"", ".", "..", "../x", "a/b", "a\\b", "c:x", "dir/", "/abs"}) {
    EXPECT_FALSE(isPlainFileName(name)) << name;
  }
}

// Members are built in declaration order: the globals are saved, then the served root exists
// before the server starts on it, and s3_url points downloads at that server.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : server_(root_.path()) { s3_url = server_.baseUrl(); }

  // The URL that a request for `package` is expected to use: the server base, the update path
  // these tests publish under, then the name.
  std::string packageUrl(const std::string& package) const {
    return server_.baseUrl() + "tundrix/new01/" + package;
  }

  SavedUpdateGlobals saved_;
  TempDir root_;
  NginxServer server_;
};

TEST_F(DownloadTest, StoresTheBodyUnderThePackageName) {
  // A 700000-byte body, and a stale file under the package name that must be replaced rather than
  // appended to.
  const std::string body(700000, 'z');
  writeFile(root_ / "tundrix/new01/updateq9_x64.zip", body);
  const PackageWorkspace workspace;
  writeFile(workspace.path() / "updateq9_x64.zip", "left by an earlier download");
  LogCapture log;

  downloadNewCompressedVersion("updateq9_x64.zip");

  // Only the package remains: the partial file was renamed into place.
  EXPECT_EQ(std::vector<std::string>{"updateq9_x64.zip"}, listFolder(workspace.path()));
  EXPECT_EQ(body, readFile(workspace.path() / "updateq9_x64.zip"));
  const std::string url = packageUrl("updateq9_x64.zip");
  EXPECT_EQ((std::vector<std::string>{"Fazendo Download da url: " + url,
                                      "Download concluido com sucesso"}),
            log.messages());
  const auto requests = server_.requests();
  // Exactly one request: the download does not retry.
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("/tundrix/new01/updateq9_x64.zip", requests[0].uri);
}

TEST_F(DownloadTest, RefusedOrUnansweredDownloadThrows) {
  // A loopback port nothing listens on, so the connection is refused and no answer comes.
  const std::string closedPort = "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/";
  // The server base has no such file and answers with an error status; the closed port answers
  // nothing. Both cases throw the same text.
  for (const std::string& base : {server_.baseUrl(), closedPort}) {
    s3_url = base;
    const std::string url = base + "tundrix/new01/app_xx.zip";
    const std::string error = "Erro no download de arquivos, url: " + url;
    fs::path folder;
    {
      const PackageWorkspace workspace;
      folder = workspace.path();
      LogCapture log;
      try {
        downloadNewCompressedVersion("app_xx.zip");
        // Reached only if no exception came.
        ADD_FAILURE() << base;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(error, e.what());
      }
      EXPECT_EQ((std::vector<std::string>{"Fazendo Download da url: " + url, error}),
                log.messages());
      const std::string body = readFile(folder / "app_xx.zip");
      // The error status still has a body, which was renamed into place; the closed port leaves
      // the empty partial file.
      EXPECT_EQ(base == closedPort, body.empty()) << base << ": " << body;
    }
    // Checked after the workspace's scope, so its removal is shown to cover the file left by a
    // failed download.
    EXPECT_FALSE(fs::exists(folder)) << base;
  }
}

// The package file holds the bytes that the storage sends, also from a storage that compresses
// for a client that offers gzip, or that keeps the package compressed and sends it with
// "Content-Encoding: gzip" whatever is asked.
TEST(DownloadNewCompressedVersion, KeepsThePackageAsTheStorageSendsIt) {
  for (const NginxGzip gzip : {NginxGzip::WhenOffered, NginxGzip::Stored}) {
    SCOPED_TRACE(gzip == NginxGzip::Stored ? "kept compressed" : "compressed when offered");
    const SavedUpdateGlobals saved;
    const TempDir root;
    const fs::path stored = root / "tundrix/new01/app_pt.zip";
    fs::create_directories(stored.parent_path());
    makeZip(stored, {{"SorvoPlayer", std::string(300000, 'p')}, {"notes.txt", "text\n"}});
    // In the Stored case the expected bytes are the compressed copy, not the zip, and the package
    // must be those bytes undecoded.
    const std::string sent = gzip == NginxGzip::Stored ? storeCompressed(stored) : readFile(stored);
    const NginxServer server(root.path(), false, 0, gzip);
    s3_url = server.baseUrl();
    const PackageWorkspace workspace;
    LogCapture log;

    downloadNewCompressedVersion("app_pt.zip");

    // == inside EXPECT_TRUE avoids printing hundreds of kilobytes on a mismatch.
    EXPECT_TRUE(readFile(workspace.path() / "app_pt.zip") == sent) << "the package was changed";
  }
}

TEST_F(DownloadTest, RefusesAPackageNameWithAFolderPart) {
  const PackageWorkspace workspace;
  LogCapture log;
  EXPECT_THROW(downloadNewCompressedVersion("../updateq9_x64.zip"), std::runtime_error);
  // The name is refused before the partial file is opened or the URL built, so neither a request
  // nor a file results.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(listFolder(workspace.path()).empty());
}

TEST(DecompressNewVersion, WritesEveryEntryInArchiveOrderAndRemovesThePackage) {
  const PackageWorkspace workspace;
  const fs::path zip = workspace.path() / "updateq9_x64.zip";
  // Two compression methods in one archive; the 600000-byte entry spans many writes.
  makeZip(zip, {{"updateq9.exe", std::string(600000, 'e'), ZipMethod::Deflate},
                {"a.dll", "library", ZipMethod::Bzip2}});
  // An older, longer a.dll that the unpack must replace with exactly the new, shorter content.
  writeFile(workspace.path() / "a.dll", "an older and longer content");
  // names is appended to, not replaced.
  std::vector<std::string> names = {"earlier"};
  LogCapture log;

  decompressNewVersion("updateq9_x64.zip", names);

  EXPECT_EQ((std::vector<std::string>{"earlier", "updateq9.exe", "a.dll"}), names);
  EXPECT_EQ(std::string(600000, 'e'), readFile(workspace.path() / "updateq9.exe"));
  EXPECT_EQ("library", readFile(workspace.path() / "a.dll"));
  // Listed by name, unlike the archive order in names, and without the package, which was removed.
  EXPECT_EQ((std::vector<std::string>{"a.dll", "updateq9.exe"}), listFolder(workspace.path()));
  EXPECT_EQ(
      (std::vector<std::string>{"Decompressing " + zip.string(), zip.string() + " decompressed."}),
      log.messages());
}

// An archive with no entries logs its two lines, writes nothing and still has its package removed.
TEST(DecompressNewVersion, ArchiveWithoutEntriesGivesNothing) {
  const PackageWorkspace workspace;
  writeFile(workspace.path() / "p.zip", kEmptyZip);
  std::vector<std::string> names;
  LogCapture log;
  decompressNewVersion("p.zip", names);
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(listFolder(workspace.path()).empty());
  EXPECT_EQ(2u, log.messages().size());
}

TEST(DecompressNewVersion, UnsafeEntryFailsThePackageBeforeAnythingIsWritten) {
  const std::vector<ZipItem> bad = {
      {"../x", "x"}, {"a/b", "x"}, {"a\\b", "x"}, {"c:x", "x"},
      {".", "x"},    {"..", "x"},  {"", "x"},     {"dir/", "", ZipMethod::Folder},
  };
  // "../x" would escape to the temporary folder's x, so whether x already existed is recorded and
  // compared after each case.
  const fs::path outside = fs::temp_directory_path() / "x";
  const bool outsideExisted = fs::exists(outside);
  for (const ZipItem& item : bad) {
    const PackageWorkspace workspace;
    // A valid entry comes first, to show that it is not written either when a later name fails.
    makeZip(workspace.path() / "p.zip", {{"ok.txt", "fine"}, item});
    std::vector<std::string> names;
    LogCapture log;
    EXPECT_THROW(decompressNewVersion("p.zip", names), std::runtime_error) << item.name;
    EXPECT_TRUE(names.empty()) << item.name;
    EXPECT_EQ(std::vector<std::string>{"p.zip"}, listFolder(workspace.path())) << item.name;
    EXPECT_EQ(outsideExisted, fs::exists(outside)) << item.name;
    // Exactly two lines: the "Decompressing" line and the refusal, which quotes the name, even an
    // empty one.
    ASSERT_EQ(2u, log.messages().size()) << item.name;
    EXPECT_NE(std::string::npos, log.messages()[1].find("\"" + item.name + "\"")) << item.name;
  }
}

// An entry's name comes from the downloaded package: its line break stays on the log line.
TEST(DecompressNewVersion, AnEntryNameIsLoggedOnOneLine) {
  const PackageWorkspace workspace;
  const fs::path zip = workspace.path() / "p.zip";
  // The second name holds a line break followed by text shaped like a log line. The message must
  // show the break as a backslash and an "n".
  makeZip(zip, {{"ok.txt", "fine"}, {"../x\n1999-01-01 00:00:00 - forged", "x"}});
  std::vector<std::string> names;
  LogCapture log;
  EXPECT_THROW(decompressNewVersion("p.zip", names), std::runtime_error);
  EXPECT_EQ((std::vector<std::string>{"Decompressing " + zip.string(),
                                      "Erro descompactando " + zip.string() +
                                          ": entrada \"../x\\n1999-01-01 00:00:00 - forged\" nao "
                                          "e um nome de arquivo simples"}),
            log.messages());
}

TEST(DecompressNewVersion, RepeatedEntryNameFailsThePackage) {
  const PackageWorkspace workspace;
  const fs::path zip = workspace.path() / "p.zip";
  makeZip(zip, {{"a.exe", "first"}, {"b.exe", "second"}});
  std::string bytes = readFile(zip);
  // Rewriting b.exe to a.exe in place keeps every length and offset valid, which yields one
  // archive with two a.exe entries.
  for (auto at = bytes.find("b.exe"); at != std::string::npos; at = bytes.find("b.exe", at)) {
    bytes[at] = 'a';  // in the local header and in the central directory
  }
  writeFile(zip, bytes);
  std::vector<std::string> names;
  LogCapture log;
  EXPECT_THROW(decompressNewVersion("p.zip", names), std::runtime_error);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(std::vector<std::string>{"p.zip"}, listFolder(workspace.path()));
}

TEST(DecompressNewVersion, UnreadablePackageOrUnwritableEntryThrows) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> prepare;
  };
  const std::vector<Case> cases = {
      {"not a zip", [](const fs::path& d) { writeFile(d / "p.zip", "<html>error</html>"); }},
      {"no package", [](const fs::path&) {}},
      {"entry file is a folder",
       [](const fs::path& d) {
         makeZip(d / "p.zip", {{"a.exe", "exe"}});
         fs::create_directory(d / "a.exe");
       }},
  };
  for (const Case& c : cases) {
    const PackageWorkspace workspace;
    c.prepare(workspace.path());
    std::vector<std::string> names;
    LogCapture log;
    EXPECT_THROW(decompressNewVersion("p.zip", names), std::runtime_error) << c.what;
    // In no case may the success line appear.
    for (const std::string& message : log.messages()) {
      EXPECT_EQ(std::string::npos, message.find("decompressed.")) << c.what;
    }
  }
}
