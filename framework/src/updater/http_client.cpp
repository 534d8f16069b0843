#include "quorrel/framework/updater/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quorrel::framework {

namespace {

struct Body {
  std::vector<std::uint8_t> bytes;
  std::uint64_t limit = 0;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (body->bytes.size() + n > body->limit) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->bytes.insert(body->bytes.end(), data, data + n);
  return n;
}

// A value may hold TAB but no other control character; a name no separator either.
bool header_value_is_clean(const std::string& text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool header_name_is_clean(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f || c == ':') return false;
  return true;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::optional<std::string> ca_file) : ca_file_(std::move(ca_file)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Result<HttpResponse> send(const HttpRequest& request, const HttpLimits& limits) const override {
    if (!request.url.starts_with("https://")) return error("only https addresses are allowed: " + request.url);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return error("the HTTP client could not start");

    curl_slist* raw_headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      if (!header_name_is_clean(name) || !header_value_is_clean(value)) {
        curl_slist_free_all(raw_headers);
        return error("header " + name + " holds control characters");
      }
      raw_headers = curl_slist_append(raw_headers, (name + ": " + value).c_str());
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, curl_slist_free_all);

    Body body{.bytes = {}, .limit = limits.max_body_bytes, .too_large = false};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Quorrel");
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (ca_file_) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_->c_str());
    if (request.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!request.body.empty() || request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request.body.data()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    const CURLcode code = curl_easy_perform(c);
    if (body.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return error("the answer is larger than " + std::to_string(limits.max_body_bytes) + " bytes");
    }
    if (code != CURLE_OK) return error(std::string("request failed: ") + curl_easy_strerror(code));
    HttpResponse response;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(body.bytes);
    return response;
  }

 private:
  std::optional<std::string> ca_file_;
};

}  // namespace

std::shared_ptr<HttpClient> curl_http_client(std::optional<std::string> ca_file) {
  return std::make_shared<CurlHttpClient>(std::move(ca_file));
}

}  // namespace quorrel::framework
