#pragma once
// HTTPS requests of the online services: https only (redirects too), a connect and an
// overall time limit, and a size limit on the body. Failures are worded in German: they
// reach the settings page.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorrel/framework/result.hpp"

namespace quorrel::framework {

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  std::uint64_t max_body_bytes = 1 << 20;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  bool follow_redirects = true;
};

inline HttpRequest get_request(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

struct HttpResponse {
  long status = 0;
  std::vector<std::uint8_t> body;
};

// Takes the body piece by piece as it arrives; false ends the transfer as a failure.
using BodySink = std::function<bool(std::span<const std::uint8_t> piece)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Fails only when no answer arrived (or it broke a limit); any status is an answer.
  virtual Result<HttpResponse> send(const HttpRequest& request, const HttpLimits& limits) const = 0;
  // As send, but hands the body to `sink` instead of keeping it; answers the status.
  virtual Result<long> receive(const HttpRequest& request, const HttpLimits& limits, const BodySink& sink) const = 0;
  // A client with the same settings that keeps its connection from one request to the
  // next instead of connecting anew each time; it serves one request at a time.
  virtual std::shared_ptr<const HttpClient> agent() const = 0;
};

// libcurl over the system's trust store, or over `ca_file` alone when given (tests). Each
// request has a connection of its own.
std::shared_ptr<HttpClient> curl_http_client(std::optional<std::string> ca_file = std::nullopt);

}  // namespace quorrel::framework
