#pragma once
// Fetching one file through a hidden browser window: the page at the address is opened
// there, its first download is caught into "browser-downloads/<label>/download.bin".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/host.h"
#include "common/result.h"

namespace zentho::webimport {

struct BrowserDownloadResult {
  std::string path;
  std::uint64_t size = 0;
};

struct BrowserDownloadLimits {
  std::chrono::milliseconds start{30'000};    // until the page starts a download
  std::chrono::milliseconds finish{600'000};  // from the start to its end
  std::chrono::milliseconds destroy{5'000};   // for the window's destruction to be confirmed
  std::uint64_t max_bytes = 2ull << 30;       // a larger download is cancelled
};

// http and https addresses, and about:blank; nothing else.
bool browser_download_navigation_filter(std::string_view uri);
Result<BrowserDownloadResult> read_downloaded_file(const std::filesystem::path& path);

// Blocking: waits for the window's hooks, which run on the main thread (so never call it
// there). `cache_dir` is the application's local data folder.
Result<BrowserDownloadResult> browser_download(const std::string& url, const std::filesystem::path& cache_dir,
                                               DownloadWindows* windows, const BrowserDownloadLimits& limits = {});

}  // namespace zentho::webimport
