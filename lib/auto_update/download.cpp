// The package transfer on libcurl. TLS trusts what the directory connection trusts: OpenSSL's
// default verify paths, which honour SSL_CERT_FILE and SSL_CERT_DIR. libcurl reads the standard
// proxy variables (https_proxy, HTTPS_PROXY, http_proxy, all_proxy, no_proxy) by itself.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "lib/auto_update/auto_update.h"
#include "lib/auto_update/internal.h"
#include "lib/utils/service_context.h"
#include "lib/utils/syslock.h"
#include "platform/file.h"

namespace q7::auto_update {

namespace fs = std::filesystem;

namespace {

std::mutex g_limits_mutex;
TransferLimits g_limits;  // guarded by g_limits_mutex

// One transfer's sink: the file is created when the first bytes arrive (or after an empty
// answer), so a request that fails before any answer leaves nothing behind.
struct Sink {
  const fs::path* path;
  std::optional<platform::File> file;
  std::optional<Error> error;  // the file's failure, which ends the transfer

  bool Open() {
    if (file) return true;
    auto f = platform::File::Open(*path, platform::kOpenRead | platform::kOpenWrite | platform::kOpenCreate |
                                             platform::kOpenTruncate,
                                  0600);
    if (!f) {
      error = f.error();
      return false;
    }
    file = std::move(*f);
    return true;
  }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (!sink->Open()) return 0;
  if (auto st = sink->file->Write(std::string_view(data, size * count)); !st) {
    sink->error = st.error();
    return 0;
  }
  return size * count;
}

// Watches the transfer: a service stop ends it, and so does a stretch of `limit` in which no
// byte arrived (counted from the start, so a connection or handshake that hangs ends too).
struct Watch {
  std::chrono::steady_clock::duration limit;
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  curl_off_t received = 0;
  bool stalled = false;
};

int OnProgress(void* user, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t) {
  auto* watch = static_cast<Watch*>(user);
  if (utils::IsServiceAborted()) return 1;
  const auto now = std::chrono::steady_clock::now();
  if (now_received != watch->received) {
    watch->received = now_received;
    watch->last_progress = now;
  } else if (now - watch->last_progress >= watch->limit) {
    watch->stalled = true;
    return 1;
  }
  return 0;
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void*) {
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1 ? CURLE_OK
                                                                               : CURLE_SSL_CACERT_BADFILE;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

void SetTransferLimits(const TransferLimits& limits) {
  std::lock_guard lock(g_limits_mutex);
  g_limits = limits;
}

TransferLimits GetTransferLimits() {
  std::lock_guard lock(g_limits_mutex);
  return g_limits;
}

Status downloadFile(const fs::path& path, std::string_view url) {
  GlobalInit();
  const TransferLimits limits = GetTransferLimits();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Errorf("Get \"{}\": cannot make an HTTP client", url);
  const std::string target(url);
  Sink sink{&path, std::nullopt, std::nullopt};
  char detail[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // No bundle of libcurl's own: the roots come from OnSslContext, as for the directory connection.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connect_timeout.count()));
  Watch watch{limits.stall_time};
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(c);
  if (sink.error) return Wrapf(*sink.error, "save \"{}\": {}", path.string(), *sink.error);
  if (rc != CURLE_OK) {
    const std::string why = detail[0] != '\0' ? detail : curl_easy_strerror(rc);
    if (rc == CURLE_ABORTED_BY_CALLBACK && watch.stalled) {
      return Errorf("Get \"{}\": no data received for {} s", url,
                    std::chrono::duration_cast<std::chrono::seconds>(limits.stall_time).count());
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      return Wrapf(utils::ErrServiceAborted(), "Get \"{}\": {}", url, utils::ErrServiceAborted());
    }
    return Errorf("Get \"{}\": {}", url, why);
  }
  if (!sink.Open()) return Wrapf(*sink.error, "save \"{}\": {}", path.string(), *sink.error);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (auto st = sink.file->Close(); !st) return st;
  LOG_INFO(Log(), "downloaded '{}' (HTTP status {})", path.string(), status);
  return {};
}

}  // namespace q7::auto_update
