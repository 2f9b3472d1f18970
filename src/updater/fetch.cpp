/*
 * Performs one blocking download with libcurl and gathers the body in memory. Each call to fetch
 * sets up its own handle, whose write callback fills a Sink on fetch's stack; the Sink carries
 * back both the bytes and the sign that the size limit stopped the transfer. The limit, the
 * transfer result and the HTTP status are then checked in that order before the body is moved out.
 */
#include "updater/fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tarnwell::updater {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct Sink {
  std::string body;
  std::size_t max_bytes;
  bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  // Returning 0 for a non-empty chunk makes libcurl abort the transfer. With max_bytes 10 and 8
  // bytes held, a chunk of 2 still fits, while a chunk of 3 is refused whole.
  if (sink->body.size() + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

AppError fetch_error(std::string text) {
  return app_error_from_string(ErrorKind::io, std::move(text));
}

}  // namespace

Result<std::string> fetch(std::string_view url, const FetchOptions& options) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::string url_text(url);
  if (!url_text.starts_with("https://")) {
    return fetch_error("the update address must use https");
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fetch_error("the HTTP client could not be started");

  Sink sink{.body = {}, .max_bytes = options.max_bytes};
  char message[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, options.timeout_secs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Tarnwell updater");
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());

  CURLcode rc = curl_easy_perform(h);
  // Checked before rc, because the callback's abort also comes back as a curl error and would
  // otherwise be reported as an unreachable server.
  if (sink.too_large) return fetch_error("the update server's answer is too large");
  if (rc != CURLE_OK) {
    std::string detail = message[0] != '\0' ? message : curl_easy_strerror(rc);
    return fetch_error("couldn't reach the update server: " + detail);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return fetch_error("the update server answered HTTP " + std::to_string(status));
  }
  return std::move(sink.body);
}

}  // namespace tarnwell::updater
