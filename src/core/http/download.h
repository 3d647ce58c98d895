#pragma once

// Streaming a download into a file with a running SHA-256, a size cap and
// separate limits for connecting, the response head and the whole body.
// Only https is accepted, and plain http to a loopback host (for local test
// servers); redirects are followed by hand and checked the same way.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/async/task.h"

namespace harbright {

struct DownloadLimits {
  uint32_t connectMs = 5000;
  uint32_t responseMs = 10000;
  uint32_t bodyMs = 180000;
  uint64_t maxBytes = 512ull * 1024 * 1024;
  int maxRedirects = 10;
};

struct DownloadRequest {
  std::string url;
  std::string targetPath;  // created here (O_EXCL, 0600); removed on failure
  std::vector<std::pair<std::string, std::string>> headers;
  DownloadLimits limits;
  std::string description;  // what is downloaded, for error texts
};

struct DownloadResult {
  uint64_t bytes = 0;
  std::string sha256;  // lower-case hexadecimal
};

// Fails with AppError ("HTTP 404 while downloading " + description, a refused
// address, a body over the cap, a short body) or TimeoutError.
Task<DownloadResult> downloadToFile(DownloadRequest request);

// https, or http when the host is a loopback address.
bool isAcceptedDownloadUrl(const std::string& url);

}  // namespace harbright
