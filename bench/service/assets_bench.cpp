// Fetch and extraction of an assets archive of 100 files (5 MB unpacked) from a fake portal over
// real TLS, against `unzip` of the same archive into a folder, in the same run.
//
// Runs in an isolated root (a private /Library, the test CA and host name); needs root.
//   build/release/bench/service/service_assets_bench [runs]
// Target: the fetch and extraction within 1.5x of unzip.
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/paths.h"
#include "pellis/assets.pb.h"
#include "service/config.h"
#include "service/db.h"
#include "service/notification_app.h"
#include "service/portal_client.h"
#include "tests/fixtures/fake_portal.h"
#include "tests/fixtures/isolation.h"
#include "tests/fixtures/pki.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_runtime.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds one zip archive, serves it from a fake portal, and in each round times four steps on it:
// the whole assets fetch, the portal request alone, the extraction alone and the external unzip.
// The steps run one after another in the same round, so they meet similar machine conditions.
// Setup order matters: the isolated root is entered before the portal, database and client are
// created, and the client gets its credentials before the first fetch. The medians of the kept
// rounds give the printed ratios.
constexpr int FILES = 100;
constexpr std::size_t FILE_SIZE = 52'428;  // 100 files: 5,242,800 bytes, just under the limit

// Image-like content: mostly incompressible with some repeated runs, deflated.
std::string make_archive(const fs::path& path) {
  // The fixed seed makes the archive's content the same in every run, so figures from different
  // runs compare like with like.
  std::mt19937 rng(42);
  std::vector<std::string> data;
  data.reserve(FILES);
  for (int i = 0; i < FILES; ++i) {
    std::string d(FILE_SIZE, '\0');
    for (std::size_t j = 0; j < d.size(); ++j) {
      // Of every 256 bytes, the first 64 cycle through 0 to 15 and the other 192 are random. At j
      // = 70, 70 / 64 is 1, so the byte is random; at j = 256, 4 % 4 is 0, so the repeated run
      // starts again.
      d[j] = (j / 64) % 4 == 0 ? static_cast<char>(j & 0x0f) : static_cast<char>(rng() & 0xff);
    }
    data.push_back(std::move(d));
  }
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) throw std::runtime_error("zip_open");
  for (int i = 0; i < FILES; ++i) {
    // The last argument, 0, leaves the buffer owned by `data`. libzip reads it only in zip_close,
    // so all the contents are built beforehand and must stay alive and unmoved until then.
    zip_source_t* src = zip_source_buffer(z, data[static_cast<std::size_t>(i)].data(), FILE_SIZE, 0);
    if (zip_file_add(z, fmt::format("icons/image{:03}.png", i).c_str(), src, 0) < 0) {
      throw std::runtime_error("zip_file_add");
    }
  }
  // The archive is compressed and written to disk here, so reading it back has to come after.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  return fixtures::read_file(path);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this is the upper of the two middle values: 20 samples give index 10, the
  // eleventh smallest. The sample must not be empty.
  return v[v.size() / 2];
}

// `unzip -q -o archive -d dir`, waited for.
bool run_unzip(const fs::path& archive, const fs::path& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    execlp("unzip", "unzip", "-q", "-o", archive.c_str(), "-d", dir.c_str(), static_cast<char*>(nullptr));
    // Reached only when execlp fails. _exit ends the child without running the parent's exit
    // handlers or flushing its copied stdio buffers, and the non-zero code makes run_unzip return
    // false.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void clear_folder(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  fixtures::TempDir dir("quenlow-assets-bench");
  fixtures::TestPki pki = fixtures::make_test_pki(dir.path());
  fixtures::write_file(dir / "hosts", fixtures::hosts_file_text(fixtures::PORTAL_TEST_HOST));
  fs::create_directories(dir / "library");
  fixtures::enter_isolated_root(
      {.library = dir / "library", .hosts = dir / "hosts", .ca_bundle = pki.ca_bundle});

  fs::path archive = dir / "bench.zip";
  std::string zip = make_archive(archive);

  fixtures::FakePortal portal(pki);
  pellis::AssetsResponse reply;
  reply.set_assets_data(zip);
  reply.set_assets_version(1);
  portal.set_reply(fixtures::FakePortal::ASSETS_PATH, {200, reply.SerializeAsString()});

  test_support::TestRuntime rt;
  auto database = db::initialize(dir / "pellis.db", config::load_default_templates(dir / "defaults"),
                               config::load_default_brand_profile(dir / "defaults"));
  if (!database) {
    std::fprintf(stderr, "database: %s\n", database.error().chain().c_str());
    return 1;
  }
  auto lock = std::make_shared<svc::AsyncLock<db::Database>>(rt.executor(), std::move(*database));
  auto client = std::make_shared<portal_client::PortalClient>(rt.executor(), rt.blocking());
  auto app = std::make_shared<notification_app::NotificationApp>(rt.executor(), lock, client);
  // Points the client at the fake portal; the fetches below depend on it.
  if (!rt.run(portal_client::update_credentials(client, portal.base_url(), "tok", "ident"))) {
    std::fprintf(stderr, "credentials refused\n");
    return 1;
  }

  fs::path assets = paths::assets_dir();
  fs::path unzip_dir = dir / "unzipped";
  fs::path extract_dir = dir / "extracted";
  std::vector<double> fetch_ms;
  std::vector<double> extract_ms;
  std::vector<double> unzip_ms;
  std::vector<double> download_ms;
  // One round more than asked for: 20 runs make 21 rounds, and round 0 is dropped from the samples
  // below.
  for (int i = 0; i < runs + 1; ++i) {  // the first round warms caches and the TLS session
    // Emptied before the clock starts, so the deletion is not timed and the check below can only
    // find files unpacked in this round.
    clear_folder(assets);
    auto start = Clock::now();
    rt.run(config::fetch_and_store_assets(app));
    double fetched = ms_since(start);
    // image099.png is the last of the 100 entries. It is looked for directly in the assets folder
    // although the archive stores it under icons/, and update.zip must be gone by then.
    if (fs::exists(assets / "update.zip") || !fs::exists(assets / "image099.png")) {
      std::fprintf(stderr, "the assets fetch did not unpack the archive\n");
      return 1;
    }

    start = Clock::now();
    auto downloaded = rt.run(portal_client::fetch_assets(client, std::nullopt));
    double download = ms_since(start);
    // Two checks: the call itself must succeed, and its optional result must hold a value.
    if (!downloaded || !*downloaded) {
      std::fprintf(stderr, "the download failed\n");
      return 1;
    }

    clear_folder(extract_dir);
    start = Clock::now();
    // Reads the archive written to disk at the start, so no network time enters this figure.
    base::Status extracted = config::extract_assets_zip(archive, extract_dir);
    double extract = ms_since(start);
    if (!extracted) {
      std::fprintf(stderr, "extraction: %s\n", extracted.error().chain().c_str());
      return 1;
    }

    clear_folder(unzip_dir);
    start = Clock::now();
    if (!run_unzip(archive, unzip_dir)) {
      std::fprintf(stderr, "unzip failed (is it installed?)\n");
      return 1;
    }
    double unzipped = ms_since(start);
    if (i == 0) continue;
    fetch_ms.push_back(fetched);
    extract_ms.push_back(extract);
    unzip_ms.push_back(unzipped);
    download_ms.push_back(download);
  }
  client.reset();
  db::close(std::move(lock->unsafe_value()));

  std::printf("archive: %d files, %zu bytes unpacked, %zu bytes packed; runs: %d (medians)\n", FILES,
              FILES * FILE_SIZE, zip.size(), runs);
  // Each median is taken over its own samples, so the request and extraction figures need not add
  // up to this one.
  std::printf("fetch from the fake portal + write + extract + version: %.2f ms\n", median(fetch_ms));
  std::printf("of which the portal request alone (fetch_assets):       %.2f ms\n", median(download_ms));
  std::printf("extraction alone (extract_assets_zip):                %.2f ms\n", median(extract_ms));
  std::printf("unzip -q -o of the same archive:                      %.2f ms\n", median(unzip_ms));
  std::printf("ratio fetch+extract / unzip: %.2f  [target <= 1.5]\n",
              median(fetch_ms) / median(unzip_ms));
  std::printf("ratio extraction alone / unzip: %.2f\n", median(extract_ms) / median(unzip_ms));
  return 0;
}
