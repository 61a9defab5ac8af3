// The file manager's whole synchronisation run as a program, against Debian's nginx serving the
// web API and the object storage on 127.0.0.1.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "common/text_conversion.h"
#include "tests/support/content_set.h"
#include "tests/support/fixture_server.h"
#include "tests/support/log_lines.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

const char* const kToken = "tok-5f2c9a7e1b3d";
const char* const kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
// A sanitizer report fails the program: TSan stops at its first report with exit code 66.
const char* const kTsanOptions = "halt_on_error=1:exitcode=66:second_deadlock_stack=1";

// The server side: `content` published in a folder that nginx serves.
struct Shop {
  explicit Shop(ContentSet c, bool tls = false, NginxGzip gzip = NginxGzip::Off)
      : content(std::move(c)), server(site.path(), tls, 0, gzip) {
    publishContentSet(site.path(), content);
  }
  TempDir site;
  ContentSet content;
  NginxServer server;
};

// A player folder configured for `shop` (or for a server at `baseUrl`), with a temporary folder
// of its own for the program.
struct Player {
  explicit Player(const Shop& shop) : Player(shop.server.baseUrl()) {}
  explicit Player(const std::string& baseUrl) {
    config.baseUrl = baseUrl;
    config.token = kToken;
    writePlayerFolder(dir.path(), config);
  }
  fs::path files() const { return dir.path() / "files"; }
  PlayerConfig config;
  TempDir dir;
  TempDir temp;  // TMPDIR of the program: update packages are unpacked there
};

// How the file manager is started in the player folder `folder` with `tmpdir` as its TMPDIR.
RunOptions fileManagerOptionsIn(const fs::path& folder, const fs::path& tmpdir,
                                RunOptions options) {
  options.cwd = folder;
  options.timeout = std::chrono::seconds(90);
  options.env.emplace_back("TMPDIR", tmpdir.string());
  options.env.emplace_back("TSAN_OPTIONS", kTsanOptions);
  return options;
}

// How the file manager is started in `player`'s folder.
RunOptions fileManagerOptions(const Player& player,
                              std::vector<std::pair<std::string, std::string>> env = {},
                              RunOptions options = {}) {
  options.env = std::move(env);
  return fileManagerOptionsIn(player.dir.path(), player.temp.path(), std::move(options));
}

// Runs `program`, a file manager, in the player folder `folder` with `tmpdir` as its TMPDIR; its
// log is this run's, SorvoPlayerFileManager.tmp.
ProgramRun runFileManagerIn(const fs::path& folder, const fs::path& tmpdir,
                            const std::vector<std::string>& args, RunOptions options,
                            const fs::path& program) {
  options = fileManagerOptionsIn(folder, tmpdir, std::move(options));
  ProgramRun run = runWithLog(program, args, options, "SorvoPlayerFileManager.tmp");
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ("", sanitizerReport(run.result.output));
  return run;
}

// Runs the file manager in `player`'s folder; its log is this run's, SorvoPlayerFileManager.tmp.
ProgramRun runFileManager(const Player& player, const std::vector<std::string>& args = {},
                          std::vector<std::pair<std::string, std::string>> env = {},
                          RunOptions options = {}) {
  options.env = std::move(env);
  return runFileManagerIn(player.dir.path(), player.temp.path(), args, std::move(options),
                          builtProgram("SorvoPlayerFileManager"));
}

bool logHas(const std::string& log, const std::string& message) {
  const std::vector<std::string> lines = logMessages(log);
  return std::find(lines.begin(), lines.end(), message) != lines.end();
}

Json::Value statusOf(const Player& player) {
  Json::Value doc;
  std::istringstream(readFile(player.files() / "snapshot_state.json")) >> doc;
  return doc;
}

// Every regular file under `folder`, as a path relative to it, but the file manager's lock file
// that every run leaves there.
std::set<std::string> filesUnder(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), folder).generic_string());
  }
  out.erase("SorvoPlayerFileManager.files.lock");
  return out;
}

// What the files folder must hold after a run that got every file of `content`.
std::set<std::string> completeFilesFolder(const ContentSet& content, const fs::path& files) {
  std::set<std::string> out{"snapshot.json", "snapshot_state.json"};
  for (const auto& [path, media] : expectedMediaFiles(content, files)) {
    out.insert(fs::relative(path, files).generic_string());
  }
  return out;
}

void expectMediaInPlace(const ContentSet& content, const fs::path& files,
                        const std::set<std::int32_t>& missingIds = {}) {
  for (const auto& [path, media] : expectedMediaFiles(content, files)) {
    if (missingIds.count(media->id) > 0) {
      EXPECT_FALSE(fs::exists(path)) << path;
    } else {
      ASSERT_TRUE(fs::exists(path)) << path;
      EXPECT_TRUE(readFile(path) == media->bytes) << path;
    }
  }
}

int countRequests(const std::vector<NginxRequest>& requests, const std::string& method,
                  const std::string& uri) {
  return static_cast<int>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
    return r.method == method && r.uri == uri;
  }));
}

bool hasOnlyCrLfLineEnds(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return text.find("\r\n") != std::string::npos;
}

// The checks every completed run with result 10 passes.
void expectCompleteRun(const Shop& shop, const Player& player, const ProgramRun& run) {
  const ContentSet& content = shop.content;
  EXPECT_EQ(0, run.result.exitCode) << run.result.output;
  expectMediaInPlace(content, player.files());
  EXPECT_EQ(completeFilesFolder(content, player.files()), filesUnder(player.files()));
  EXPECT_EQ(withCrLf(snapshotDocument(content)), readFile(player.files() / "snapshot.json"));

  const std::string rawStatus = readFile(player.files() / "snapshot_state.json");
  ASSERT_FALSE(rawStatus.empty());
  EXPECT_TRUE(hasOnlyCrLfLineEnds(rawStatus)) << rawStatus;
  EXPECT_EQ('}', rawStatus.back());
  const Json::Value status = statusOf(player);
  // Totals count the items of each list (an album file listed twice is one item, an album id
  // with two files two); a category's download count counts its distinct ids.
  const int spots = static_cast<int>(content.spots.size());
  const int songs = static_cast<int>(content.songs.size());
  std::set<std::pair<std::int32_t, std::string>> albumFiles;
  for (const SampleMedia& album : content.albums) albumFiles.emplace(album.id, album.sitePath);
  const int albums = static_cast<int>(albumFiles.size());
  const auto distinctIds = [](const std::vector<SampleMedia>& list) {
    std::set<std::int32_t> ids;
    for (const SampleMedia& media : list) ids.insert(media.id);
    return static_cast<int>(ids.size());
  };
  const int spotIds = distinctIds(content.spots);
  const int songIds = distinctIds(content.songs);
  const int albumIds = distinctIds(content.albums);
  EXPECT_EQ(10, status["result"].asInt());
  EXPECT_EQ("Download completo sem erros de download", status["resultMessage"].asString());
  EXPECT_EQ("sincronized", status["state"].asString());
  EXPECT_EQ(spots, status["spotsTotal"].asInt());
  EXPECT_EQ(spotIds, status["spotsDownload"].asInt());
  EXPECT_EQ(songs, status["songsTotal"].asInt());
  EXPECT_EQ(songIds, status["songsDownload"].asInt());
  EXPECT_EQ(albums, status["albumsTotal"].asInt());
  EXPECT_EQ(albumIds, status["albumsDownload"].asInt());
  EXPECT_EQ(spots + songs + albums + 3, status["filesTotal"].asInt());
  EXPECT_EQ(status["filesTotal"].asInt(), status["filesDownload"].asInt());
  EXPECT_EQ(content.timestamp, status["timestamp"].asString());
  EXPECT_EQ(kToken, status["token"].asString());

  const std::string files = player.files().string();
  EXPECT_TRUE(logHasInOrder(
      run.log,
      {"Checking update for updateq9.exe ...",
       "creating files paths, " + files + ", " + files + "/artworks", "Obtendo url do snapshot",
       "Download da url de snapshot ok",
       "Fazendo o download de snapshot.json , " + shop.server.baseUrl() +
           "bucket/snapshots/s1.json",
       "Download e leitura de snapshot.json ok",
       "Fazendo download de " + std::to_string(spots) + " Spots",
       "Fazendo download de " + std::to_string(songs) + " Songs",
       "Fazendo download de " + std::to_string(albums) + " albums",
       "songs " + std::to_string(songIds) + " / " + std::to_string(songs) + " downloads",
       "spots " + std::to_string(spotIds) + " / " + std::to_string(spots) + " downloads",
       "albums " + std::to_string(albumIds) + " / " + std::to_string(albums) + " downloads",
       "Analisando " + files + " ...", "Download completo sem erros de download "}));
  EXPECT_NE(std::string::npos, run.log.find(" - Download completo sem erros de download \n\n"));
}

// Every media file is fetched once with HEAD and once with GET, from its URL rewritten onto the
// configured storage (query dropped), and the success line names that URL.
void expectEachFileFetchedOnce(const Shop& shop, const Player& player, const ProgramRun& run) {
  const auto requests = shop.server.requests();
  for (const auto& [path, media] : expectedMediaFiles(shop.content, player.files())) {
    const std::string uri = "/" + media->sitePath;
    EXPECT_EQ(1, countRequests(requests, "HEAD", uri)) << uri;
    EXPECT_EQ(1, countRequests(requests, "GET", uri)) << uri;
    EXPECT_TRUE(logHas(run.log, "Sucesso no download de arquivos, filename: " + path.string() +
                                    " ,url: " + shop.server.baseUrl() + media->sitePath))
        << path;
  }
  EXPECT_EQ(1,
            countRequests(requests, "GET", "/api/player/snapshot_link_token_unique_instance.json"));
  EXPECT_EQ(1, countRequests(requests, "GET", "/bucket/snapshots/s1.json"));
}

TEST(FileManagerSync, CompleteRunOverHttpPutsEveryFileInPlace) {
  const Shop shop(makeContentSet(3, 5, 4));
  const Player player(shop);
  const ProgramRun run = runFileManager(player);
  expectCompleteRun(shop, player, run);
  expectEachFileFetchedOnce(shop, player, run);
  // No versions file in this storage: the refresh fails, the synchronisation does not.
  EXPECT_TRUE(logHas(run.log, "Erro conectando a " + shop.server.baseUrl() +
                                  "bucket/tundrix/new01/tundrix_versions.json"));
}

TEST(FileManagerSync, CompleteRunOverHttpsTrustsTheTestCertificateAuthority) {
  const Shop shop(makeContentSet(3, 5, 4), true);
  const Player player(shop);
  const ProgramRun run =
      runFileManager(player, {}, {{"SSL_CERT_FILE", shop.server.caFile().string()}});
  expectCompleteRun(shop, player, run);
  expectEachFileFetchedOnce(shop, player, run);
}

// A cold run over a few hundred files keeps its connections open for later requests: the eight
// download workers and the main thread open at most twice as many connections as there are
// workers, and still make exactly the requests of a run without kept connections.
void expectFewConnectionsForAColdRun(bool tls) {
  const Shop shop(makeContentSet(40, 200, 60, 7), tls);
  const Player player(shop);
  std::vector<std::pair<std::string, std::string>> env;
  if (tls) env.emplace_back("SSL_CERT_FILE", shop.server.caFile().string());
  const ProgramRun run = runFileManager(player, {}, env);
  expectCompleteRun(shop, player, run);
  expectEachFileFetchedOnce(shop, player, run);

  const auto requests = shop.server.requests();
  // HEAD and GET per media file, the snapshot link, the snapshot and the versions file.
  const std::size_t media = expectedMediaFiles(shop.content, player.files()).size();
  EXPECT_EQ(2 * media + 3, requests.size());
  std::set<long long> connections, handshakesInFull;
  for (const NginxRequest& r : requests) {
    connections.insert(r.connection);
    if (tls && !r.tlsSessionResumed) handshakesInFull.insert(r.connection);
  }
  EXPECT_LE(connections.size(), 2u * 8u) << requests.size() << " requests";
  // The main thread's first request makes the one full TLS handshake; later connections resume
  // its session.
  if (tls) {
    EXPECT_EQ(1u, handshakesInFull.size());
  }
  std::cout << (tls ? "https: " : "http: ") << requests.size() << " requests on "
            << connections.size() << " connections\n";
}

TEST(FileManagerSync, ColdRunOverHttpKeepsItsConnections) {
  expectFewConnectionsForAColdRun(false);
}

TEST(FileManagerSync, ColdRunOverHttpsKeepsItsConnections) {
  expectFewConnectionsForAColdRun(true);
}

TEST(FileManagerSync, HttpsWithAnUntrustedCertificateEndsWithResultFive) {
  ASSERT_TRUE(fs::exists(kSystemCaBundle));
  const Shop shop(makeContentSet(2, 2, 2), true);
  const Player player(shop);
  // The system's authorities only: the test server's certificate must be refused.
  const ProgramRun run = runFileManager(player, {}, {{"SSL_CERT_FILE", kSystemCaBundle}});
  EXPECT_NE(0, run.result.exitCode);
  EXPECT_TRUE(logHas(run.log, "res: 5 , Erro ao tentar o download da url do snapshot")) << run.log;
  const Json::Value status = statusOf(player);
  EXPECT_EQ(5, status["result"].asInt());
  EXPECT_EQ("sincronizing", status["state"].asString());
  EXPECT_EQ(std::set<std::string>{"snapshot_state.json"}, filesUnder(player.files()));
  // No request got past the handshake.
  EXPECT_TRUE(shop.server.requests().empty());
}

TEST(FileManagerSync, SecondRunOnlyChecksSizes) {
  Shop shop(makeContentSet(3, 5, 4));
  const Player player(shop);
  ASSERT_EQ(0, runFileManager(player).result.exitCode);
  std::map<fs::path, fs::file_time_type> stamps;
  for (const auto& [path, media] : expectedMediaFiles(shop.content, player.files())) {
    stamps[path] = fs::last_write_time(path);
  }
  shop.server.clearRequests();

  const ProgramRun run = runFileManager(player, {"-t", kToken});
  expectCompleteRun(shop, player, run);
  const auto requests = shop.server.requests();
  for (const auto& [path, media] : expectedMediaFiles(shop.content, player.files())) {
    const std::string uri = "/" + media->sitePath;
    EXPECT_EQ(1, countRequests(requests, "HEAD", uri)) << uri;
    EXPECT_EQ(0, countRequests(requests, "GET", uri)) << uri;
    EXPECT_TRUE(logHas(run.log, "Arquivo " + path.string() + " existente")) << path;
    EXPECT_EQ(stamps[path], fs::last_write_time(path)) << path;
  }
  EXPECT_EQ(1, countRequests(requests, "GET", "/bucket/snapshots/s1.json"));
}

// A storage that compresses, for a client that offers gzip or for objects it keeps compressed
// (sent with "Content-Encoding: gzip" whatever is asked): each media file is stored byte for
// byte as the storage sends it, the run ends with result 10, and the next run finds every file
// present without a GET. The snapshot link and document may come compressed all the same.
TEST(FileManagerSync, MediaFilesAreStoredAsTheStorageSendsThem) {
  for (const NginxGzip gzip : {NginxGzip::WhenOffered, NginxGzip::Stored}) {
    SCOPED_TRACE(gzip == NginxGzip::Stored ? "kept compressed" : "compressed when offered");
    Shop shop(makeContentSet(3, 5, 4), false, gzip);
    const Player player(shop);
    const auto media = expectedMediaFiles(shop.content, player.files());
    std::map<std::string, std::string> sent;  // by site path: the bytes the storage sends
    for (const auto& [path, m] : media) {
      if (sent.count(m->sitePath) > 0) continue;
      sent[m->sitePath] =
          gzip == NginxGzip::Stored ? storeCompressed(shop.site / m->sitePath) : m->bytes;
    }

    for (const bool again : {false, true}) {
      shop.server.clearRequests();
      const ProgramRun run = runFileManager(player);
      EXPECT_EQ(0, run.result.exitCode) << run.result.output;
      EXPECT_EQ(10, statusOf(player)["result"].asInt()) << run.log;
      EXPECT_EQ(completeFilesFolder(shop.content, player.files()), filesUnder(player.files()));
      EXPECT_EQ(withCrLf(snapshotDocument(shop.content)),
                readFile(player.files() / "snapshot.json"));
      const auto requests = shop.server.requests();
      for (const auto& [path, m] : media) {
        EXPECT_TRUE(fs::exists(path) && readFile(path) == sent[m->sitePath]) << path;
        const std::string uri = "/" + m->sitePath;
        EXPECT_EQ(1, countRequests(requests, "HEAD", uri)) << uri;
        EXPECT_EQ(again ? 0 : 1, countRequests(requests, "GET", uri)) << uri;
        if (again) {
          EXPECT_TRUE(logHas(run.log, "Arquivo " + path.string() + " existente")) << path;
        }
      }
    }
  }
}

TEST(FileManagerSync, OneMissingSongEndsWithResultNine) {
  Shop shop(makeContentSet(3, 5, 4));
  const SampleMedia& lost = shop.content.songs[2];
  fs::remove(shop.site / lost.sitePath);
  const Player player(shop);
  const ProgramRun run = runFileManager(player);
  EXPECT_EQ(0, run.result.exitCode);
  expectMediaInPlace(shop.content, player.files(), {lost.id});
  std::set<std::string> folder = completeFilesFolder(shop.content, player.files());
  folder.erase(std::to_string(lost.id) + ".ruvo");
  EXPECT_EQ(folder, filesUnder(player.files()));

  const Json::Value status = statusOf(player);
  EXPECT_EQ(9, status["result"].asInt());
  EXPECT_EQ("Download completo com alguns erros de download", status["resultMessage"].asString());
  EXPECT_EQ("sincronized", status["state"].asString());
  EXPECT_EQ(4, status["songsDownload"].asInt());
  EXPECT_EQ(5, status["songsTotal"].asInt());
  EXPECT_EQ(3, status["spotsDownload"].asInt());
  EXPECT_EQ(4, status["albumsDownload"].asInt());
  EXPECT_EQ(status["filesTotal"].asInt() - 1, status["filesDownload"].asInt());
  EXPECT_TRUE(logHasInOrder(
      run.log,
      {"Fazendo download de 5 Songs", "Erro no download de songs, id : " + std::to_string(lost.id),
       "Fazendo download de 4 albums", "songs 4 / 5 downloads", "spots 3 / 3 downloads",
       "albums 4 / 4 downloads", "Download completo com alguns erros de download "}));
  EXPECT_NE(std::string::npos,
            run.log.find(" - Download completo com alguns erros de download \n\n"));
}

TEST(FileManagerSync, SnapshotWithoutBrandEndsWithResultNine) {
  ContentSet content = makeContentSet(2, 3, 2);
  content.brand.reset();
  const Shop shop(content);
  const Player player(shop);
  const ProgramRun run = runFileManager(player);
  EXPECT_EQ(0, run.result.exitCode);
  expectMediaInPlace(shop.content, player.files());
  EXPECT_EQ(completeFilesFolder(shop.content, player.files()), filesUnder(player.files()));
  const Json::Value status = statusOf(player);
  EXPECT_EQ(9, status["result"].asInt());
  EXPECT_EQ("sincronized", status["state"].asString());
  EXPECT_EQ(2 + 3 + 2 + 3, status["filesTotal"].asInt());
  EXPECT_EQ(2 + 3 + 2 + 2, status["filesDownload"].asInt());
  EXPECT_EQ(3, status["songsDownload"].asInt());
  EXPECT_TRUE(logHasInOrder(
      run.log, {"Url vazia ou invalida, filename: " + (player.files() / "artworks" / "b0").string(),
                "Fazendo download de 2 Spots", "Download completo com alguns erros de download "}));
}

// Old files of an earlier content, none of which the current snapshot lists.
struct OldFileSpec {
  const char* name;  // under the files folder
  std::size_t size;
};
const OldFileSpec kOldFiles[] = {{"artworks/55.ruvo", 2000}, {"artworks/b3", 500},
                                 {"900.ruvo", 9000},         {"s902.ruvo", 7000},
                                 {"901.ruvo", 5000},         {"903.ruvo", 1000}};

TEST(FileManagerSync, CacheCleanupDeletesOldArtworksFirstThenTheLargestOldFiles) {
  // 2 spots, 2 songs, 2 albums and the brand, plus snapshot.json and snapshot_state.json:
  // 9 kept files, and 6 old ones of which 2 are artworks.
  struct Case {
    std::int32_t cacheSize;
    std::set<std::string> deleted;
    std::vector<std::string> lines;
  };
  const std::set<std::string> artworks{"artworks/55.ruvo", "artworks/b3"};
  const std::set<std::string> everything{"artworks/55.ruvo", "artworks/b3", "900.ruvo",
                                         "s902.ruvo",        "901.ruvo",    "903.ruvo"};
  const Case cases[] = {
      {11,
       {"artworks/55.ruvo", "artworks/b3", "900.ruvo", "s902.ruvo"},
       {"Capas antigas removidas: 2", "Numero de Downloads do Snapshot: 9",
        "Numero de Arquivos Antigos: 4", "Total de Arquivos: 13", "Cache size: 11",
        "Numero arquivos para remover: 2", "Arquivo extra, ou antigo, removido: @/900.ruvo",
        "Arquivo extra, ou antigo, removido: @/s902.ruvo", "Total de Arquivos: 11"}},
      // The artworks go even when fewer deletions would do.
      {14,
       artworks,
       {"Capas antigas removidas: 2", "Numero de Downloads do Snapshot: 9",
        "Numero de Arquivos Antigos: 4", "Total de Arquivos: 13", "Cache size: 14",
        "Numero arquivos para remover: 0"}},
      // Exactly full: nothing is deleted.
      {15,
       {},
       {"Numero de Downloads do Snapshot: 9", "Numero de Arquivos Antigos: 6",
        "Total de Arquivos: 15", "Cache size: 15", "Numero arquivos para remover: 0"}},
      // The kept files alone exceed the cache: every old file goes.
      {5,
       everything,
       {"Capas antigas removidas: 2", "Numero de Downloads do Snapshot: 9",
        "Numero de Arquivos Antigos: 4", "Total de Arquivos: 13", "Cache size: 5",
        "Numero arquivos para remover: 4", "Arquivo extra, ou antigo, removido: @/900.ruvo",
        "Arquivo extra, ou antigo, removido: @/s902.ruvo",
        "Arquivo extra, ou antigo, removido: @/901.ruvo",
        "Arquivo extra, ou antigo, removido: @/903.ruvo", "Total de Arquivos: 9"}},
  };
  ContentSet content = makeContentSet(2, 2, 2);
  Shop shop(content);
  for (const Case& c : cases) {
    SCOPED_TRACE("cache_size " + std::to_string(c.cacheSize));
    shop.content.cacheSize = c.cacheSize;
    publishContentSet(shop.site.path(), shop.content);
    const Player player(shop);
    for (const OldFileSpec& old : kOldFiles) {
      writeFile(player.files() / old.name, std::string(old.size, 'o'));
    }

    const ProgramRun run = runFileManager(player);
    EXPECT_EQ(0, run.result.exitCode);
    EXPECT_EQ(10, statusOf(player)["result"].asInt());
    expectMediaInPlace(shop.content, player.files());
    std::set<std::string> folder = completeFilesFolder(shop.content, player.files());
    for (const OldFileSpec& old : kOldFiles) {
      if (c.deleted.count(old.name) == 0) {
        folder.insert(old.name);
        EXPECT_EQ(std::string(old.size, 'o'), readFile(player.files() / old.name)) << old.name;
      }
    }
    EXPECT_EQ(folder, filesUnder(player.files()));

    const std::string files = player.files().string();
    std::vector<std::string> lines;
    if (c.deleted.empty()) {
      EXPECT_FALSE(logHas(run.log, "Verificando remocao capas antigas ..."));
    } else {
      lines.push_back("Verificando remocao capas antigas ...");
      for (const std::string& artwork : artworks) {
        EXPECT_TRUE(logHas(run.log, "Capa antiga, removida: " + files + "/" + artwork));
      }
    }
    for (std::string line : c.lines) {
      if (const auto at = line.find('@'); at != std::string::npos) line.replace(at, 1, files);
      lines.push_back(line);
    }
    lines.push_back("songs 2 / 2 downloads");
    EXPECT_TRUE(logHasInOrder(run.log, lines));
  }
}

// config.json's lines without their line ends, and without empty lines at the end.
std::vector<std::string> configLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

TEST(FileManagerSync, UpdaterRefreshInstallsThePackageAndStampsTheVersion) {
  const Shop shop(makeContentSet(2, 2, 2));
  UpdaterRelease release;  // upgrades 2.70 and 2.71.07 to 2.72.01
  // The real updater, packed as a plain file (mode 0644), over an installed one.
  const std::string program = readFile(builtProgram("updateq9"));
  release.files = {{"updateq9", program}, {"updateq9.cfg", "channel=stable\r\nretries=3\n"}};
  publishUpdaterRelease(shop.site.path(), release);
  const Player player(shop);
  writeFile(player.dir / "updateq9", "#!/bin/sh\necho old updater\n");
  fs::permissions(player.dir / "updateq9", fs::perms(0755));
  const std::string before = readFile(player.dir / "config.json");

  const ProgramRun run = runFileManager(player);
  expectCompleteRun(shop, player, run);
  EXPECT_TRUE(program == readFile(player.dir / "updateq9"));
  EXPECT_EQ(fs::perms(0755), fs::status(player.dir / "updateq9").permissions());
  EXPECT_EQ("channel=stable\r\nretries=3\n", readFile(player.dir / "updateq9.cfg"));

  // Only the version_q9 value changes; the version_fm line holds the same old text and stays.
  const std::string after = readFile(player.dir / "config.json");
  EXPECT_TRUE(hasOnlyCrLfLineEnds(after)) << after;
  std::vector<std::string> want = configLines(before);
  for (std::string& line : want) {
    if (line.find("\"version_q9\"") != std::string::npos) {
      EXPECT_EQ("  \"version_q9\": \"2.71.07_x64\"", line);
      line = "  \"version_q9\": \"2.72.01_x64\"";
    }
  }
  EXPECT_EQ(want, configLines(after));
  EXPECT_FALSE(fs::exists(player.dir / "config.json~"));
  EXPECT_TRUE(fs::is_empty(player.temp.path()));

  EXPECT_TRUE(logHasInOrder(
      run.log,
      {"Checking update for updateq9.exe ...", "Local updateq9 Version: 2.71.07_x64",
       "Lendo " + shop.server.baseUrl() + "bucket/tundrix/new01/tundrix_versions.json",
       "Remote updateq9 Version: 2.72.01", "Versao updateq9 Mais Recente Encontrada, 2.72.01",
       "Version 2.72.01_x64 in config.json updated", "New updateq9 updated ! ",
       "creating files paths, " + player.files().string() + ", " + player.files().string() +
           "/artworks"}));
  EXPECT_EQ(1,
            countRequests(shop.server.requests(), "GET", "/bucket/tundrix/new01/updateq9_x64.zip"));

  // The installed updater runs. The versions file asks it for nothing, so it stops no process.
  RunOptions options;
  options.cwd = player.dir.path();
  options.env = {{"TMPDIR", player.temp.path().string()}, {"TSAN_OPTIONS", kTsanOptions}};
  const RunResult updater = runProgram({(player.dir / "updateq9").string()}, options);
  EXPECT_EQ(0, updater.exitCode) << updater.output;
  ASSERT_TRUE(fs::exists(player.dir / "updateq9.log")) << updater.output;
  EXPECT_TRUE(logHasInOrder(readFile(player.dir / "updateq9.log"),
                            {"Iniciando updateq9 versao 2.71.07", "Versoes Locais Mais Recentes",
                             "Executing SorvoPlayer.exe"}));
}

TEST(FileManagerSync, UpdaterRefreshWithNothingToDoLeavesConfigUntouched) {
  const Shop shop(makeContentSet(2, 2, 2));
  UpdaterRelease release;
  release.upgradeQ9 = {"2.60", "2.71.06"};
  release.files = {{"updateq9", "new updater"}};
  publishUpdaterRelease(shop.site.path(), release);
  const Player player(shop);
  const std::string before = readFile(player.dir / "config.json");

  const ProgramRun run = runFileManager(player);
  expectCompleteRun(shop, player, run);
  EXPECT_EQ(before, readFile(player.dir / "config.json"));
  EXPECT_FALSE(fs::exists(player.dir / "updateq9"));
  EXPECT_TRUE(logHasInOrder(
      run.log, {"Remote updateq9 Version: 2.72.01", "Versao updateq9 Local Mais Recente ",
                "creating files paths, " + player.files().string() + ", " +
                    player.files().string() + "/artworks"}));
  EXPECT_NE(std::string::npos, run.log.find(" - Versao updateq9 Local Mais Recente \n\n"));
  EXPECT_EQ(0,
            countRequests(shop.server.requests(), "GET", "/bucket/tundrix/new01/updateq9_x64.zip"));
}

TEST(FileManagerSync, RemovesWhatStoppedRunsLeftAndLogsEachRemoval) {
  const Shop shop(makeContentSet(2, 2, 2));
  const Player player(shop);
  // What runs of either program leave when they are killed: temporaries of whole-file writes in
  // the player folder, its resources folder and the files folder, a stamp's copy of config.json
  // and a package folder.
  const fs::path installTemporary = player.dir / "updateq9.sorvo-tmp-BzCtxc";
  const fs::path playerTemporary = player.dir / "resources" / "app.asar.sorvo-tmp-a1B2c3";
  const fs::path stampCopy = player.dir / "config.json~";
  const fs::path statusTemporary = player.files() / "snapshot_state.json.sorvo-tmp-Q3zK9p";
  const fs::path snapshotTemporary = player.files() / "snapshot.json.sorvo-tmp-0aZ9yQ";
  const fs::path packageFolder = player.temp / "sorvo-update-Ab3dE9";
  writeFile(installTemporary, "\177ELF partial");
  writeFile(playerTemporary, "partial");
  writeFile(stampCopy, readFile(player.dir / "config.json"));
  writeFile(statusTemporary, "{\"state\":");
  writeFile(snapshotTemporary, "{");
  writeFile(packageFolder / "updateq9_x64.part", "partial");
  writeFile(player.dir / "notes.txt.Q3zK9p", "the user's");

  const ProgramRun run = runFileManager(player);
  expectCompleteRun(shop, player, run);  // the files folder holds only what the run made
  for (const fs::path& path : {installTemporary, playerTemporary, stampCopy, packageFolder}) {
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_EQ("the user's", readFile(player.dir / "notes.txt.Q3zK9p"));
  EXPECT_TRUE(fs::is_empty(player.temp.path()));
  const std::string removed = "Arquivo temporario de execucao interrompida, removido: ";
  EXPECT_TRUE(logHasInOrder(
      run.log, {removed + installTemporary.string(), removed + playerTemporary.string(),
                removed + stampCopy.string(),
                "Pasta temporaria de execucao interrompida, removida: " + packageFolder.string(),
                "Checking update for updateq9.exe ...",
                "creating files paths, " + player.files().string() + ", " +
                    player.files().string() + "/artworks"}));
  for (const fs::path& path : {statusTemporary, snapshotTemporary}) {
    EXPECT_TRUE(logHasInOrder(run.log, {"creating files paths, " + player.files().string() + ", " +
                                            player.files().string() + "/artworks",
                                        removed + path.string(), "Obtendo url do snapshot"}))
        << path;
  }
}

// Forty files keep the pool of eight workers full through periodic status writes; in the
// ThreadSanitizer build this run is the data-race check of the whole program.
TEST(FileManagerSync, FortyFilesWithEightWorkersCompleteCleanly) {
  ContentSet content = makeContentSet(10, 20, 10, 40);
  // An album of several songs is listed again, with another query: one download, one count.
  SampleMedia again = content.albums[3];
  again.url = again.url.substr(0, again.url.find('?')) + "?w=600";
  content.albums.push_back(again);
  const Shop shop(content);
  const Player player(shop);
  const ProgramRun run = runFileManager(player);
  expectCompleteRun(shop, player, run);
  expectEachFileFetchedOnce(shop, player, run);
}

// A console reader that has gone ends nothing: the run completes and both log files get every
// line.
TEST(FileManagerSync, ConsoleReaderThatHasGoneEndsNothing) {
  const Shop shop(makeContentSet(2, 3, 2));
  const Player player(shop);
  RunOptions options;
  options.outputReaderGone = true;

  const ProgramRun run = runFileManager(player, {}, {}, options);

  expectCompleteRun(shop, player, run);
  EXPECT_EQ(run.log, readFile(player.dir / "SorvoPlayerFileManager.log"));
}

// A song listed twice and an album id with two files name one target each: the later item
// waits for the earlier, finds its file on disk and is counted, so the run is complete.
TEST(FileManagerSync, RepeatedIdsAreCountedAsFilesOnDisk) {
  ContentSet content = makeContentSet(2, 4, 3);
  const SampleMedia song = content.songs[1];
  content.songs.push_back(song);
  SampleMedia large = content.albums[1];
  large.sitePath = "bucket/media/artworks/" + std::to_string(large.id) + "-large.jpg";
  large.url =
      large.url.substr(0, large.url.rfind('/') + 1) + std::to_string(large.id) + "-large.jpg";
  content.albums.push_back(large);
  const Shop shop(content);
  const Player player(shop);

  const ProgramRun run = runFileManager(player);

  expectCompleteRun(shop, player, run);
  const Json::Value status = statusOf(player);
  EXPECT_EQ(2 + 5 + 4 + 3, status["filesTotal"].asInt());
  const std::string files = player.files().string();
  const std::string songFile = files + "/" + std::to_string(song.id) + ".ruvo";
  const std::string albumFile = files + "/artworks/" + std::to_string(large.id) + ".ruvo";
  const auto requests = shop.server.requests();
  EXPECT_EQ(2, countRequests(requests, "HEAD", "/" + song.sitePath));
  EXPECT_EQ(1, countRequests(requests, "GET", "/" + song.sitePath));
  EXPECT_EQ(1, countRequests(requests, "GET", "/" + large.sitePath) +
                   countRequests(requests, "GET", "/" + content.albums[1].sitePath));
  EXPECT_TRUE(logHasInOrder(run.log, {"Sucesso no download de arquivos, filename: " + songFile +
                                          " ,url: " + shop.server.baseUrl() + song.sitePath,
                                      "Arquivo " + songFile + " existente"}))
      << run.log;
  EXPECT_TRUE(logHas(run.log, "Arquivo " + albumFile + " existente")) << run.log;
}

// With the player folder as its files folder ("files_path": "."), a cache size that asks for
// trimming removes nothing: the programs, the logs, config.json and every other file outlive the
// run, which completes as any other.
TEST(FileManagerSync, AFilesFolderThatIsThePlayerFolderIsNeverTrimmed) {
  ContentSet content = makeContentSet(2, 2, 2);
  content.cacheSize = 1;
  const Shop shop(content);
  const Player player(shop);
  std::string config = playerConfigText(player.config);
  const std::string emptyFilesPath = "\"files_path\": \"\"";
  config.replace(config.find(emptyFilesPath), emptyFilesPath.size(), "\"files_path\": \".\"");
  writeFile(player.dir / "config.json", config);
  const std::vector<std::pair<std::string, std::string>> installed = {
      {"SorvoPlayer", std::string(3000, 'p')},
      {"updateq9", std::string(2000, 'u')},
      {"resources/app.asar", std::string(1000, 'a')},
      {"SorvoPlayerFileManager.log", "an earlier run\n"},
      {"old.ruvo", "an old file"}};
  for (const auto& [name, bytes] : installed) writeFile(player.dir / name, bytes);

  const ProgramRun run = runFileManager(player);

  EXPECT_EQ(0, run.result.exitCode) << run.result.output;
  expectMediaInPlace(shop.content, player.dir.path());
  Json::Value status;
  std::istringstream(readFile(player.dir / "snapshot_state.json")) >> status;
  EXPECT_EQ(10, status["result"].asInt());
  EXPECT_EQ(config, readFile(player.dir / "config.json"));
  for (const auto& [name, bytes] : installed) {
    ASSERT_TRUE(fs::exists(player.dir / name)) << name;
    const std::string now = readFile(player.dir / name);
    EXPECT_EQ(bytes, now.substr(0, bytes.size())) << name;  // the log grows
  }
  EXPECT_TRUE(logHasInOrder(
      run.log, {"Fazendo download de 2 albums",
                "Remocao de arquivos antigos ignorada em .: a pasta inclui a pasta do player " +
                    player.dir.path().string(),
                "songs 2 / 2 downloads", "Download completo sem erros de download "}))
      << run.log;
  for (const std::string& line : logMessages(run.log)) {
    EXPECT_NE(0u, line.rfind("Numero de Arquivos Antigos: ", 0)) << line;  // no tallies
  }
  EXPECT_FALSE(logHas(run.log, "Erro removendo alguns arquivos antigos")) << run.log;
}

// The config.json text of `config` with "files_path" set to `filesPath`.
std::string configWithFilesPath(const PlayerConfig& config, const fs::path& filesPath) {
  std::string text = playerConfigText(config);
  const std::string emptyFilesPath = "\"files_path\": \"\"";
  text.replace(text.find(emptyFilesPath), emptyFilesPath.size(),
               "\"files_path\": \"" + filesPath.string() + "\"");
  return text;
}

// A files folder that names the player folder through a bind mount of a folder above it (a
// second name that no link resolution shows): a cache size that asks for trimming removes nothing
// of the installation. The program runs in a mount namespace of its own that holds the mount.
TEST(FileManagerSync, AFilesFolderThatReachesThePlayerFolderThroughABindMountIsNeverTrimmed) {
  if (const std::string why = whyNoOwnMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  ContentSet content = makeContentSet(2, 2, 2);
  content.cacheSize = 1;
  const Shop shop(content);
  TempDir srv;
  TempDir temp;
  const fs::path home = srv / "home";
  const fs::path data = srv / "data";
  const fs::path folder = home / "shop" / "player";
  const fs::path files = data / "shop" / "player";  // `folder`, once `home` is bound onto `data`
  fs::create_directories(data);
  PlayerConfig config;
  config.baseUrl = shop.server.baseUrl();
  config.token = kToken;
  writePlayerFolder(folder, config);
  const std::string configText = configWithFilesPath(config, files);
  writeFile(folder / "config.json", configText);
  const std::vector<std::pair<std::string, std::string>> installed = {
      {"SorvoPlayerFileManager", std::string(4000, 'f')},
      {"SorvoPlayer", std::string(3000, 'p')},
      {"updateq9", std::string(2000, 'u')},
      {"resources/app.asar", std::string(1000, 'a')},
      {"SorvoPlayerFileManager.log", "an earlier run\n"},
      {"old.ruvo", "an old file"}};
  for (const auto& [name, bytes] : installed) writeFile(folder / name, bytes);
  RunOptions options;
  options.bindMounts = {{home, data}};

  const ProgramRun run =
      runFileManagerIn(folder, temp.path(), {}, options, builtProgram("SorvoPlayerFileManager"));

  EXPECT_EQ(0, run.result.exitCode) << run.result.output;
  expectMediaInPlace(shop.content, folder);
  Json::Value status;
  std::istringstream(readFile(folder / "snapshot_state.json")) >> status;
  EXPECT_EQ(10, status["result"].asInt());
  EXPECT_EQ(configText, readFile(folder / "config.json"));
  for (const auto& [name, bytes] : installed) {
    ASSERT_TRUE(fs::exists(folder / name)) << name;
    const std::string now = readFile(folder / name);
    EXPECT_EQ(bytes, now.substr(0, bytes.size())) << name;  // the log grows
  }
  EXPECT_TRUE(
      logHasInOrder(run.log, {"Fazendo download de 2 albums",
                              "Remocao de arquivos antigos ignorada em " + files.string() +
                                  ": a pasta inclui a pasta do player " + folder.string(),
                              "songs 2 / 2 downloads", "Download completo sem erros de download "}))
      << run.log;
  for (const std::string& line : logMessages(run.log)) {
    EXPECT_NE(0u, line.rfind("Numero de Arquivos Antigos: ", 0)) << line;  // no tallies
  }
}

// The files folder bound onto a folder of its own (a backup or sync tool's view of the same disk)
// shows every file a second time: the trim passes over that second name with one line and removes
// the old files only, so every file of the snapshot outlives it.
TEST(FileManagerSync, AFilesFolderBoundOntoAFolderOfItsOwnIsTrimmedOnce) {
  if (const std::string why = whyNoOwnMountNamespace(); !why.empty()) GTEST_SKIP() << why;
  ContentSet content = makeContentSet(2, 2, 2);
  content.cacheSize = 3;
  const Shop shop(content);
  const Player player(shop);
  const fs::path files = player.files();
  fs::create_directories(files / "mirror");
  for (int i = 1; i <= 3; ++i) {
    writeFile(files / (std::to_string(9000 + i) + ".ruvo"), std::string(100 * i, 's'));
  }
  RunOptions options;
  options.bindMounts = {{files, files / "mirror"}};

  const ProgramRun run = runFileManager(player, {}, {}, options);

  expectCompleteRun(shop, player, run);
  EXPECT_TRUE(logHasInOrder(
      run.log, {"Fazendo download de 2 albums",
                "Pasta repetida, ignorada: " + (files / "mirror").string() + ": mesma pasta que " +
                    files.string(),
                "Numero de Arquivos Antigos: 3", "Numero arquivos para remover: 3",
                "Arquivo extra, ou antigo, removido: " + (files / "9003.ruvo").string(),
                "Arquivo extra, ou antigo, removido: " + (files / "9002.ruvo").string(),
                "Arquivo extra, ou antigo, removido: " + (files / "9001.ruvo").string(),
                "songs 2 / 2 downloads"}))
      << run.log;
}

// Hands `path` and everything in it to the user `uid` (and the group of that number).
void giveTo(const fs::path& path, uid_t uid) {
  ASSERT_EQ(0, lchown(path.c_str(), uid, uid)) << path;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(0, lchown(entry.path().c_str(), uid, uid)) << entry.path();
  }
}

// A files folder at the root of a disk holds root's lost+found, which the shop's user cannot
// read: the trim passes over it, saying so, and removes the old files around it.
TEST(FileManagerSync, ARunAsAnotherUserPassesOverARootOnlyFolderAndTrimsTheRest) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run the program as another user";
  constexpr uid_t kShopUser = 65534;  // nobody
  ContentSet content = makeContentSet(2, 2, 2);
  content.cacheSize = 1;
  const Shop shop(content);
  const Player player(shop);
  // The installation as the shop's user has it: the program in the player folder, which that
  // user owns, wherever the build lies.
  const fs::path program = player.dir / "SorvoPlayerFileManager";
  fs::copy_file(builtProgram("SorvoPlayerFileManager"), program);
  std::set<std::string> oldSongs;
  for (int i = 1; i <= 5; ++i) {
    const std::string name = std::to_string(9000 + i) + ".ruvo";
    writeFile(player.files() / name, std::string(100 * i, 's'));
    oldSongs.insert(name);
  }
  const fs::path lost = player.files() / "lost+found";
  writeFile(lost / "#1234", std::string(1000, 'l'));
  giveTo(player.dir.path(), kShopUser);
  giveTo(player.temp.path(), kShopUser);
  giveTo(lost, 0);
  fs::permissions(lost, fs::perms(0700));
  RunOptions options;
  options.user = kShopUser;

  const ProgramRun run =
      runFileManagerIn(player.dir.path(), player.temp.path(), {}, options, program);

  EXPECT_EQ(0, run.result.exitCode) << run.result.output;
  expectMediaInPlace(shop.content, player.files());
  EXPECT_EQ(10, statusOf(player)["result"].asInt());
  std::set<std::string> left = completeFilesFolder(shop.content, player.files());
  left.insert("lost+found/#1234");
  EXPECT_EQ(left, filesUnder(player.files()));
  EXPECT_TRUE(logHasInOrder(run.log,
                            {"Fazendo download de 2 albums",
                             "Erro lendo pasta, ignorada: " + lost.string() + ": Permission denied",
                             "Numero de Arquivos Antigos: 5", "Numero arquivos para remover: 5",
                             "songs 2 / 2 downloads", "Download completo sem erros de download "}))
      << run.log;
  for (const std::string& name : oldSongs) {
    EXPECT_TRUE(
        logHas(run.log, "Arquivo extra, ou antigo, removido: " + (player.files() / name).string()))
        << name;
  }
  EXPECT_FALSE(logHas(run.log, "Erro removendo alguns arquivos antigos")) << run.log;
}

// Text from the servers holding a line break and a time stamp after it (a newest version of the
// updater and a media URL of the snapshot) stays on its log line in both logs: every line of
// them opens with a time stamp of this run.
TEST(FileManagerSync, RemoteTextNeverMakesALogLineOfItsOwn) {
  const std::string forged = "1999-01-01 00:00:00 - ";
  ContentSet content = makeContentSet(2, 2, 2);
  SampleMedia& spot = content.spots[0];
  // Blanks are dropped from a storage URL, so its line break opens an unstamped line.
  spot.url = spot.url.substr(0, spot.url.find('?')) + "\nSucesso-no-download";
  const Shop shop(content);
  UpdaterRelease release;
  release.versionQ9 = "2.72.01\n" + forged + "Versao updateq9 Mais Recente Encontrada, 2.72.01";
  release.files = {{"updateq9", "new updater"}};
  publishUpdaterRelease(shop.site.path(), release);
  const Player player(shop);
  const std::string before = readFile(player.dir / "config.json");

  const std::string first = formatLogStamp(std::time(nullptr));
  const ProgramRun run = runFileManager(player);
  const std::string last = formatLogStamp(std::time(nullptr));

  EXPECT_EQ(0, run.result.exitCode) << run.result.output;
  EXPECT_EQ(9, statusOf(player)["result"].asInt());
  EXPECT_FALSE(fs::exists(player.files() / ("s" + std::to_string(spot.id) + ".ruvo")));
  EXPECT_EQ(before, readFile(player.dir / "config.json"));
  EXPECT_FALSE(fs::exists(player.dir / "updateq9"));
  for (const std::string name : {"SorvoPlayerFileManager.tmp", "SorvoPlayerFileManager.log"}) {
    const std::string log = readFile(player.dir / name);
    EXPECT_EQ(std::vector<std::string>{}, linesNotStampedBetween(log, first, last)) << name;
    EXPECT_TRUE(logHasInOrder(log, {"Remote updateq9 Version: 2.72.01\\n" + forged +
                                        "Versao updateq9 Mais Recente Encontrada, 2.72.01",
                                    "Versao remota invalida: \"2.72.01\\n" + forged +
                                        "Versao updateq9 Mais Recente Encontrada, 2.72.01\"",
                                    "Versao updateq9 Local Mais Recente "}))
        << name;
    EXPECT_NE(std::string::npos, log.find(spot.sitePath + "\\nSucesso-no-download\n")) << log;
  }
}

// A status file that is a symbolic link to a setuid program is replaced by a plain file of that
// program's mode without the setuid bit; the program it led to is neither changed nor lends its
// owner.
TEST(FileManagerSync, StatusFileThatIsALinkBecomesAPlainFile) {
  const Shop shop(makeContentSet(2, 2, 2));
  const Player player(shop);
  TempDir elsewhere;
  const fs::path program = elsewhere / "program";
  writeFile(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms(04755));
  fs::create_directories(player.files());
  fs::create_symlink(program, player.files() / "snapshot_state.json");

  const ProgramRun run = runFileManager(player);

  expectCompleteRun(shop, player, run);
  const fs::file_status status = fs::symlink_status(player.files() / "snapshot_state.json");
  EXPECT_EQ(fs::file_type::regular, status.type());
  EXPECT_EQ(fs::perms(0755), status.permissions());
  EXPECT_EQ("#!/bin/sh\n", readFile(program));
  EXPECT_EQ(fs::perms(04755), fs::status(program).permissions());
}

// config.json and the status file, which hold the token, are links to private files, as a
// configuration tool may lay them out. The refresh of the updater stamps config.json and the run
// writes the status file: each becomes a plain file that only its owner can read, and the files
// the links named are left as they were.
TEST(FileManagerSync, ConfigAndStatusFileThatAreLinksToPrivateFilesStayPrivate) {
  const Shop shop(makeContentSet(2, 2, 2));
  UpdaterRelease release;  // upgrades 2.71.07 to 2.72.01
  release.files = {{"updateq9", "new updater"}};
  publishUpdaterRelease(shop.site.path(), release);
  const Player player(shop);
  TempDir elsewhere;
  const fs::path config = elsewhere / "config.json";
  const fs::path state = elsewhere / "snapshot_state.json";
  fs::rename(player.dir / "config.json", config);
  writeFile(state, "{}");
  for (const fs::path& named : {config, state}) fs::permissions(named, fs::perms(0600));
  const std::string configBefore = readFile(config);
  fs::create_symlink(config, player.dir / "config.json");
  fs::create_directories(player.files());
  fs::create_symlink(state, player.files() / "snapshot_state.json");

  const ProgramRun run = runFileManager(player);

  expectCompleteRun(shop, player, run);
  EXPECT_TRUE(logHas(run.log, "Version 2.72.01_x64 in config.json updated")) << run.log;
  for (const fs::path& written :
       {player.dir / "config.json", player.files() / "snapshot_state.json"}) {
    const fs::file_status status = fs::symlink_status(written);
    EXPECT_EQ(fs::file_type::regular, status.type()) << written;
    EXPECT_EQ(fs::perms(0600), status.permissions()) << written;
    EXPECT_NE(std::string::npos, readFile(written).find(kToken)) << written;
  }
  const std::string stamped = readFile(player.dir / "config.json");
  EXPECT_NE(std::string::npos, stamped.find("\"version_q9\": \"2.72.01_x64\"")) << stamped;
  EXPECT_EQ(configBefore, readFile(config));
  EXPECT_EQ("{}", readFile(state));
  EXPECT_FALSE(fs::exists(player.dir / "config.json~"));
}

// ---------------------------------------------------------------------------------------------
// Runs against the fixture server, whose answers a test shapes per file.

// Serves `content` from `fixture` as the web API and the storage: the snapshot link, the
// snapshot document, and each media file with the answers `answers` gives for it.
void publishOnFixture(
    FixtureServer& fixture, const ContentSet& content,
    const std::function<std::vector<FixtureAnswer>(const SampleMedia&)>& answers) {
  fixture.setRoute("/api/player/snapshot_link_token_unique_instance.json",
                   FixtureAnswer::text(200, snapshotLinkAnswer()));
  fixture.setRoute("/bucket/snapshots/s1.json",
                   FixtureAnswer::text(200, snapshotDocument(content)));
  fixture.setRoute(
      "/bucket/tundrix/new01/tundrix_versions.json",
      FixtureAnswer::text(200, R"({"version_q9": "2.72.01", "upgrade_q9": ["2.60"]})"));
  for (const auto& [path, media] : expectedMediaFiles(content, fs::path("files"))) {
    fixture.setRoutes("/" + media->sitePath, answers(*media));
  }
}

// Each media file's bytes, its body pausing half way for `stallMs`.
std::function<std::vector<FixtureAnswer>(const SampleMedia&)> stalledBodies(int stallMs) {
  return [stallMs](const SampleMedia& media) {
    FixtureAnswer answer = FixtureAnswer::text(200, media.bytes);
    answer.stallAfter = static_cast<long long>(media.bytes.size() / 2);
    answer.stallMs = stallMs;
    return std::vector<FixtureAnswer>{answer};
  };
}

// The media files under their final names whose bytes are not their published ones, as
// "<path>: <n> bytes"; a file that is absent, or goes while it is read, is not counted.
std::vector<std::string> wrongFinalFiles(
    const std::vector<std::pair<fs::path, const SampleMedia*>>& media) {
  std::vector<std::string> wrong;
  for (const auto& [path, item] : media) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes != item->bytes) {
      wrong.push_back(path.string() + ": " + std::to_string(bytes.size()) + " bytes");
    }
  }
  return wrong;
}

// True once a ".part" file is under `files`, that is, once a download is under way; false when
// `run` ended first or none came within 60 s.
bool waitForADownload(ChildProcess& run, const fs::path& files) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (run.running() && std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(files, error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().extension() == ".part") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

long countLines(const std::string& log, const std::string& message) {
  const std::vector<std::string> lines = logMessages(log);
  return std::count(lines.begin(), lines.end(), message);
}

// A second run started while the first downloads ends at once with its own exit code and one
// line in the persistent log, and touches nothing of the first's: while both live no file under
// its final name has wrong bytes, and the first completes with result 10, every file right and a
// run log of its own.
TEST(FileManagerSync, ASecondRunBesideALiveOneEndsAtOnceAndTouchesNothing) {
  const ContentSet content = makeContentSet(2, 16, 3, 24);
  FixtureServer fixture;
  publishOnFixture(fixture, content, stalledBodies(1500));  // the first run lasts seconds
  const Player player(fixture.url("/"));
  const auto media = expectedMediaFiles(content, player.files());
  const std::vector<std::string> argv{builtProgram("SorvoPlayerFileManager").string()};
  const TempDir outputs;

  ChildProcess first(argv, fileManagerOptions(player), outputs / "first");
  ASSERT_TRUE(waitForADownload(first, player.files())) << readFile(outputs / "first");
  const fs::path runLog = player.dir / "SorvoPlayerFileManager.tmp";
  const std::string runLogBefore = readFile(runLog);

  ChildProcess second(argv, fileManagerOptions(player), outputs / "second");
  std::set<std::string> wrong;
  while (second.running()) {
    for (const std::string& file : wrongFinalFiles(media)) wrong.insert(file);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int secondCode = second.wait();
  const bool firstLived = first.running();
  for (const std::string& file : wrongFinalFiles(media)) wrong.insert(file);

  EXPECT_EQ(75, secondCode) << readFile(outputs / "second");
  EXPECT_TRUE(firstLived) << "the second run did not end while the first was downloading";
  const std::string busy = "Outra execucao em andamento em " +
                           fs::canonical(player.dir.path()).string() + ", execucao encerrada";
  EXPECT_EQ(std::vector<std::string>{busy}, logMessages(readFile(outputs / "second")));
  const std::string runLogBetween = readFile(runLog);
  EXPECT_EQ(runLogBefore, runLogBetween.substr(0, runLogBefore.size()));

  EXPECT_EQ(0, first.wait()) << readFile(outputs / "first");
  for (const std::string& file : wrongFinalFiles(media)) wrong.insert(file);
  EXPECT_EQ(std::set<std::string>{}, wrong);
  EXPECT_EQ("", sanitizerReport(readFile(outputs / "first")));
  EXPECT_EQ("", sanitizerReport(readFile(outputs / "second")));
  EXPECT_EQ(10, statusOf(player)["result"].asInt());
  expectMediaInPlace(content, player.files());
  EXPECT_EQ(completeFilesFolder(content, player.files()), filesUnder(player.files()));
  const std::string start = "Iniciando SorvoPlayerFileManager, versao 2.71.08";
  const std::string ownLog = readFile(runLog);
  EXPECT_EQ(1, countLines(ownLog, start)) << ownLog;
  EXPECT_EQ(0, countLines(ownLog, busy));
  EXPECT_EQ(logMessages(ownLog), logMessages(readFile(outputs / "first")));
  const std::string persistent = readFile(player.dir / "SorvoPlayerFileManager.log");
  EXPECT_EQ(1, countLines(persistent, start));
  EXPECT_EQ(1, countLines(persistent, busy));
}

// The odd entries put at a fixed name by the tables below: each blocks a plain open() for
// reading or writing, or is no file at all.
struct OddEntry {
  std::string what;
  std::function<void(const fs::path& at, const fs::path& pipe)> make;  // `pipe`: a FIFO elsewhere
};

const std::vector<OddEntry>& oddEntries() {
  static const std::vector<OddEntry> kinds = {
      {"pipe", [](const fs::path& p, const fs::path&) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }},
      {"empty folder", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }},
      {"link to a pipe",
       [](const fs::path& p, const fs::path& pipe) { fs::create_symlink(pipe, p); }},
  };
  return kinds;
}

// An odd entry at each name the file manager opens in the player folder or the files folder never
// holds a run: each ends within seconds (the timeout is a guard against a hang). Its own names
// (the lock files, config.json~ of the updater's refresh, a ".part") are replaced and the run
// completes; elsewhere the step fails as it fails for any other reason, and the entry stays.
TEST(FileManagerSync, AnOddEntryAtAnyFixedNameNeverHoldsTheRun) {
  const Shop shop(makeContentSet(2, 2, 2));
  UpdaterRelease release;  // the refresh of the updater is due: it stamps config.json
  release.files = {{"updateq9", "new updater"}};
  publishUpdaterRelease(shop.site.path(), release);
  const TempDir elsewhere;
  const fs::path pipe = elsewhere / "pipe";
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
  const fs::path song = expectedMediaFiles(shop.content, "files").front().first;
  const struct {
    std::string name;  // in the player folder
    int exitCode;
    int result;         // in the status file; 0: none to check
    std::string line;   // the start of a line the run logs about it; empty: none
    bool replaced;      // ours: no odd entry is left at the name
    bool linkReplaced;  // a whole-file write: a link there is replaced by the new file
  } rows[] = {
      {"SorvoPlayerFileManager.lock", 0, 10, "", true, false},
      {"files/SorvoPlayerFileManager.files.lock", 0, 10, "", true, false},
      {"config.json~", 0, 10, "", true, false},
      {song.string() + ".part", 0, 10, "", true, false},
      {"SorvoPlayerFileManager.log", 0, 10, "Erro abrindo log ", false, false},
      {"SorvoPlayerFileManager.tmp", 0, 10, "Erro abrindo log ", false, false},
      {"files/snapshot.json", 1, 8, "Erro gravando ", false, true},
      {"files/snapshot_state.json", 0, 0, "", false, true},
      {"config.json", 1, 0, "res: 2 , Erro lendo arquivo config.json", false, false},
  };
  for (const auto& row : rows) {
    for (const OddEntry& kind : oddEntries()) {
      const std::string what = row.name + " as " + kind.what;
      const Player player(shop);
      const fs::path at = player.dir / row.name;
      fs::create_directories(at.parent_path());
      fs::remove(at);
      kind.make(at, pipe);

      const RunResult run =
          runProgram({builtProgram("SorvoPlayerFileManager").string()}, fileManagerOptions(player));

      EXPECT_FALSE(run.timedOut) << what;
      const fs::file_type left = fs::symlink_status(at).type();
      if (row.linkReplaced && kind.what == "link to a pipe") {
        EXPECT_EQ(0, run.exitCode) << what << "\n" << run.output;
        EXPECT_EQ(10, statusOf(player)["result"].asInt()) << what;
        EXPECT_EQ(fs::file_type::regular, left) << what;
        continue;
      }
      EXPECT_EQ(row.exitCode, run.exitCode) << what << "\n" << run.output;
      if (row.result != 0) {
        EXPECT_EQ(row.result, statusOf(player)["result"].asInt()) << what;
      }
      const std::vector<std::string> lines = logMessages(run.output);
      EXPECT_TRUE(row.line.empty() ||
                  std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.starts_with(row.line); }))
          << what << "\n"
          << run.output;
      if (row.replaced) {
        EXPECT_TRUE(left == fs::file_type::not_found || left == fs::file_type::regular) << what;
      } else {
        EXPECT_NE(fs::file_type::regular, left) << what;
      }
    }
  }
  EXPECT_TRUE(fs::is_fifo(pipe));
}

// An odd entry at the lock file's name before two runs start switches no lock off: the first run
// replaces it and holds the new lock file, and a second run started beside it ends at once, its
// run log and persistent log untouched.
TEST(FileManagerSync, AnOddEntryAtTheLockNameLeavesALiveRunsLogsToIt) {
  const ContentSet content = makeContentSet(1, 4, 1, 28);
  FixtureServer fixture;
  publishOnFixture(fixture, content, stalledBodies(1500));  // the first run lasts seconds
  const TempDir elsewhere;
  const fs::path pipe = elsewhere / "pipe";
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
  const std::vector<std::string> argv{builtProgram("SorvoPlayerFileManager").string()};
  for (const OddEntry& kind : oddEntries()) {
    const Player player(fixture.url("/"));
    kind.make(player.dir / "SorvoPlayerFileManager.lock", pipe);
    const TempDir outputs;

    ChildProcess first(argv, fileManagerOptions(player), outputs / "first");
    ASSERT_TRUE(waitForADownload(first, player.files())) << kind.what;
    const std::string runLogBefore = readFile(player.dir / "SorvoPlayerFileManager.tmp");
    const std::string logBefore = readFile(player.dir / "SorvoPlayerFileManager.log");
    const RunResult second = runProgram(argv, fileManagerOptions(player));
    const bool firstLived = first.running();
    const std::string runLogBetween = readFile(player.dir / "SorvoPlayerFileManager.tmp");

    EXPECT_EQ(75, second.exitCode) << kind.what << "\n" << second.output;
    EXPECT_TRUE(firstLived) << kind.what;
    EXPECT_EQ(runLogBefore, runLogBetween.substr(0, runLogBefore.size())) << kind.what;
    EXPECT_EQ(0, first.wait()) << kind.what;
    const std::string ownLog = readFile(player.dir / "SorvoPlayerFileManager.tmp");
    EXPECT_EQ(0u, ownLog.find(runLogBefore)) << kind.what;
    EXPECT_EQ(std::string::npos, ownLog.find("Execucao sem trava")) << kind.what;
    EXPECT_EQ(0u, readFile(player.dir / "SorvoPlayerFileManager.log").find(logBefore))
        << kind.what;  // not rolled away under the live run
  }
  EXPECT_TRUE(fs::is_fifo(pipe));
}

// Two player folders whose config.json names one files folder: a run of the second, started
// while the first's run downloads, ends at once with its own exit code once it finds the files
// folder in use, before it touches the status file or any file there; the first completes.
TEST(FileManagerSync, ARunOfAnotherPlayerFolderBesideALiveOneInItsFilesFolderEndsAtOnce) {
  const ContentSet content = makeContentSet(2, 16, 3, 27);
  FixtureServer fixture;
  publishOnFixture(fixture, content, stalledBodies(1500));
  const Player first(fixture.url("/"));
  const Player second(fixture.url("/"));
  const TempDir shared;
  for (const Player* player : {&first, &second}) {
    std::string config = playerConfigText(player->config);
    const std::string emptyFilesPath = "\"files_path\": \"\"";
    config.replace(config.find(emptyFilesPath), emptyFilesPath.size(),
                   "\"files_path\": \"" + shared.path().string() + "\"");
    writeFile(player->dir / "config.json", config);
  }
  const auto media = expectedMediaFiles(content, shared.path());
  const std::vector<std::string> argv{builtProgram("SorvoPlayerFileManager").string()};
  const TempDir outputs;

  ChildProcess firstRun(argv, fileManagerOptions(first), outputs / "first");
  ASSERT_TRUE(waitForADownload(firstRun, shared.path())) << readFile(outputs / "first");
  const ProgramRun secondRun = runFileManager(second);
  const bool firstLived = firstRun.running();
  std::vector<std::string> wrong = wrongFinalFiles(media);

  EXPECT_EQ(75, secondRun.result.exitCode) << secondRun.result.output;
  EXPECT_TRUE(firstLived) << "the second run did not end while the first was downloading";
  const std::vector<std::string> lines = logMessages(secondRun.log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("Outra execucao em andamento em " + shared.path().string() + ", execucao encerrada",
            lines.back());
  EXPECT_FALSE(logHas(secondRun.log, "Obtendo url do snapshot"));
  EXPECT_EQ(0, firstRun.wait()) << readFile(outputs / "first");
  for (const std::string& file : wrongFinalFiles(media)) wrong.push_back(file);
  EXPECT_EQ(std::vector<std::string>{}, wrong);
  Json::Value status;
  std::istringstream(readFile(shared / "snapshot_state.json")) >> status;
  EXPECT_EQ(10, status["result"].asInt());
  expectMediaInPlace(content, shared.path());
  EXPECT_EQ(completeFilesFolder(content, shared.path()), filesUnder(shared.path()));
}

// A killed run leaves no lock behind, and the next run removes the ".part" files it left, also
// one beside a target that is already whole, before it completes.
TEST(FileManagerSync, AKilledRunLeavesNoLockAndTheNextRunRemovesItsPartFiles) {
  const ContentSet content = makeContentSet(2, 6, 2, 25);
  FixtureServer fixture;
  publishOnFixture(fixture, content, stalledBodies(60000));
  const Player player(fixture.url("/"));
  const TempDir outputs;

  // The brand image comes first: the run is killed in the middle of its body.
  ChildProcess killed({builtProgram("SorvoPlayerFileManager").string()}, fileManagerOptions(player),
                      outputs / "killed");
  ASSERT_TRUE(waitForADownload(killed, player.files() / "artworks"));
  killed.kill(SIGKILL);
  EXPECT_EQ(128 + SIGKILL, killed.wait());
  // A whole song with a stale ".part" beside it, as a run killed while another run wrote it
  // left them: the song is present, so no download of it removes the ".part".
  const SampleMedia& song = content.songs[0];
  const fs::path songFile = player.files() / (std::to_string(song.id) + ".ruvo");
  writeFile(songFile, song.bytes);
  writeFile(player.files() / (songFile.filename().string() + ".part"), "stale");
  std::vector<fs::path> parts;
  for (const auto& entry : fs::recursive_directory_iterator(player.files())) {
    if (entry.path().extension() == ".part") parts.push_back(entry.path());
  }
  ASSERT_GE(parts.size(), 2u);

  publishOnFixture(fixture, content, stalledBodies(0));
  const ProgramRun run = runFileManager(player);

  EXPECT_EQ(0, run.result.exitCode) << run.result.output;
  EXPECT_EQ(10, statusOf(player)["result"].asInt());
  expectMediaInPlace(content, player.files());
  EXPECT_EQ(completeFilesFolder(content, player.files()), filesUnder(player.files()));
  for (const fs::path& part : parts) {
    EXPECT_TRUE(logHasInOrder(
        run.log, {"creating files paths, " + player.files().string() + ", " +
                      player.files().string() + "/artworks",
                  "Arquivo temporario de execucao interrompida, removido: " + part.string(),
                  "Obtendo url do snapshot"}))
        << part;
  }
}

// A storage that fails the size request of files already on disk (404, 503, no answer) costs
// none of them: a trim pressed by a tiny cache size spares every file of the snapshot on disk
// and takes only the files of an older snapshot; the failed items still make the result 9 and
// are not counted as downloaded.
TEST(FileManagerSync, FailedSizeRequestsLeaveTheFilesOnDiskToTheTrim) {
  ContentSet content = makeContentSet(1, 4, 3, 26);
  content.cacheSize = 1;
  FixtureServer fixture;
  FixtureAnswer notFound = FixtureAnswer::text(404, "not found");
  FixtureAnswer unavailable = FixtureAnswer::text(503, "busy");
  FixtureAnswer noAnswer;
  noAnswer.hangUp = true;
  const std::map<std::int32_t, FixtureAnswer> headFaults = {
      {content.songs[0].id, notFound},  {content.songs[1].id, unavailable},
      {content.albums[0].id, notFound}, {content.albums[1].id, noAnswer},
      {content.brand->id, unavailable},
  };
  publishOnFixture(fixture, content, [&](const SampleMedia& media) {
    const FixtureAnswer whole = FixtureAnswer::text(200, media.bytes);
    const auto fault = headFaults.find(media.id);
    if (fault == headFaults.end()) return std::vector<FixtureAnswer>{whole};
    FixtureAnswer head = fault->second;
    head.method = "HEAD";
    return std::vector<FixtureAnswer>{head, whole};
  });
  const Player player(fixture.url("/"));
  // An earlier run left every file of this snapshot and two of an older one.
  for (const auto& [path, media] : expectedMediaFiles(content, player.files())) {
    writeFile(path, media->bytes);
  }
  const fs::path oldSong = player.files() / "9999.ruvo";
  const fs::path oldArtwork = player.files() / "artworks" / "9998.ruvo";
  writeFile(oldSong, std::string(100, 's'));
  writeFile(oldArtwork, std::string(100, 'a'));

  const ProgramRun run = runFileManager(player);

  EXPECT_EQ(0, run.result.exitCode) << run.result.output;
  expectMediaInPlace(content, player.files());
  EXPECT_FALSE(fs::exists(oldSong));
  EXPECT_FALSE(fs::exists(oldArtwork));
  const Json::Value status = statusOf(player);
  EXPECT_EQ(9, status["result"].asInt());
  EXPECT_EQ(2, status["songsDownload"].asInt());
  EXPECT_EQ(1, status["albumsDownload"].asInt());
  EXPECT_EQ(1, status["spotsDownload"].asInt());
  EXPECT_EQ(status["filesTotal"].asInt() - 5, status["filesDownload"].asInt());
  for (const std::int32_t id : {content.songs[0].id, content.songs[1].id}) {
    EXPECT_TRUE(logHas(run.log, "Erro no download de songs, id : " + std::to_string(id)));
  }
  EXPECT_TRUE(logHas(
      run.log, "Numero de Downloads do Snapshot: " + std::to_string(status["filesTotal"].asInt())))
      << run.log;
}

}  // namespace
