/*
 * Sends HTTPS requests through libcurl under a body size limit and timeouts. receive checks the
 * scheme and then either opens a fresh easy handle for the call or, in clients made by agent(),
 * uses one shared handle under a mutex, reset before each use so its connection can be reused.
 * perform builds the header list, sets the options and streams each body piece through pass_on
 * into the caller's sink, counting bytes in a Transfer. send wraps receive with a sink that
 * collects the whole body. Failures become error texts, and the size limit and a sink refusal take
 * precedence over curl's own code.
 */
#include "quorrel/framework/updater/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quorrel::framework {

namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Per-call state reached by pass_on through CURLOPT_WRITEDATA. The two flags record why the
// callback stopped, so perform can report that reason instead of curl's generic write error.
struct Transfer {
  const BodySink& sink;
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  bool sink_refused = false;
};

std::size_t pass_on(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The limit is checked before the sink sees the piece. For example, with limit 1000 and 900
  // received, a 200-byte piece gives 1100 and is dropped. Returning anything other than n makes
  // curl end the transfer.
  if (transfer->received + n > transfer->limit) {
    transfer->too_large = true;
    return 0;  // aborts the transfer
  }
  if (!transfer->sink(std::span(reinterpret_cast<const std::uint8_t*>(data), n))) {
    transfer->sink_refused = true;
    return 0;
  }
  transfer->received += n;
  return n;
}

// A value may hold TAB but no other control character; a name no separator either.
bool header_value_is_clean(const std::string& text) {
  // A CR or LF in a value would start a new header line, so every control character except TAB is
  // refused.
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The name may not be empty and may hold no space, no control character and no colon, since a
// colon ends the name in the "name: value" line built in perform.
bool header_name_is_clean(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f || c == ':') return false;
  return true;
}

// libcurl's own texts are English; the page shows these in their place.
std::string failure_text(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Servername konnte nicht aufgelöst werden";
    case CURLE_COULDNT_CONNECT:
      return "keine Verbindung zum Server";
    case CURLE_OPERATION_TIMEDOUT:
      return "Zeitlimit überschritten";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "das Zertifikat des Servers ist nicht vertrauenswürdig";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return "sichere Verbindung fehlgeschlagen";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return "Verbindung unterbrochen";
    case CURLE_TOO_MANY_REDIRECTS:
      return "zu viele Weiterleitungen";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "Weiterleitung auf eine Adresse ohne HTTPS";
    case CURLE_OUT_OF_MEMORY:
      return "zu wenig Arbeitsspeicher";
    default:
      // Codes without their own text are reported by number, for example "curl-Fehler 3" for code
      // 3.
      return "curl-Fehler " + std::to_string(static_cast<int>(code));
  }
}

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient(std::optional<std::string> ca_file, bool keep_connection) : ca_file_(std::move(ca_file)) {
    static std::once_flag once;
    // Global libcurl setup runs once per process, however many clients are constructed.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (keep_connection) kept_ = std::make_shared<Kept>();
  }

  Result<HttpResponse> send(const HttpRequest& request, const HttpLimits& limits) const override {
    HttpResponse response;
    // This sink never refuses, so the body grows until the size limit stops it.
    auto status = receive(request, limits, [&](std::span<const std::uint8_t> piece) {
      response.body.insert(response.body.end(), piece.begin(), piece.end());
      return true;
    });
    if (!status) return std::unexpected(status.error());
    response.status = *status;
    return response;
  }

  Result<long> receive(const HttpRequest& request, const HttpLimits& limits, const BodySink& sink) const override {
    if (!request.url.starts_with("https://")) return error("nur HTTPS-Adressen sind erlaubt: " + request.url);
    if (!kept_) {
      CurlHandle fresh(curl_easy_init(), curl_easy_cleanup);
      if (!fresh) return error("der HTTP-Client konnte nicht starten");
      return perform(fresh.get(), request, limits, sink);
    }
    // One request at a time on the kept handle: reset clears the options of the last
    // request but keeps its open connection.
    std::lock_guard lock(kept_->mutex);
    // The handle is created lazily on first use. If creation failed earlier, the next call tries
    // again.
    if (!kept_->handle) kept_->handle.reset(curl_easy_init());
    if (!kept_->handle) return error("der HTTP-Client konnte nicht starten");
    curl_easy_reset(kept_->handle.get());
    return perform(kept_->handle.get(), request, limits, sink);
  }

  // Each call makes a new client with its own Kept and the same CA file. Callers that share the
  // returned agent also share its one handle, one request at a time.
  std::shared_ptr<const HttpClient> agent() const override {
    return std::make_shared<CurlHttpClient>(ca_file_, true);
  }

 private:
  struct Kept {
    std::mutex mutex;
    CurlHandle handle{nullptr, curl_easy_cleanup};
  };

  // A bad header frees the partly built list and returns before any option is set on the handle.
  Result<long> perform(CURL* c, const HttpRequest& request, const HttpLimits& limits, const BodySink& sink) const {
    curl_slist* raw_headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      if (!header_name_is_clean(name) || !header_value_is_clean(value)) {
        curl_slist_free_all(raw_headers);
        return error("die Kopfzeile " + name + " enthält Steuerzeichen");
      }
      raw_headers = curl_slist_append(raw_headers, (name + ": " + value).c_str());
    }
    // From here on, the list is freed on every return path.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, curl_slist_free_all);

    Transfer transfer{.sink = sink, .limit = limits.max_body_bytes};
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Restricting both the first request and any redirect to https makes a redirect to another
    // scheme fail with CURLE_UNSUPPORTED_PROTOCOL, which failure_text reports as a redirect
    // without HTTPS.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its timeouts, as needed when requests run on several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
    // Lets curl refuse early when the server announces a larger size; pass_on covers bodies whose
    // size is not announced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, pass_on);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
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
    // A POST with an empty body still gets a zero-length body here. A body on any other method,
    // such as one set through CUSTOMREQUEST, is sent as well.
    if (!request.body.empty() || request.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request.body.data()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    // A kept handle keeps pointers into this frame until the reset before its next use.
    const CURLcode code = curl_easy_perform(c);
    // Checked first because aborting in pass_on also makes curl return a write error, which would
    // otherwise be reported as a generic failure.
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return error("die Antwort ist größer als " + std::to_string(limits.max_body_bytes) + " Bytes");
    }
    if (transfer.sink_refused) return error("die Antwort konnte nicht gespeichert werden");
    if (code != CURLE_OK) return error("Anfrage fehlgeschlagen: " + failure_text(code));
    long status = 0;
    // This is the status of the last response after any redirects. Non-2xx statuses are returned
    // as success values, for callers to judge.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  std::optional<std::string> ca_file_;
  std::shared_ptr<Kept> kept_;
};

}  // namespace

// The returned client keeps no connection, so each request gets its own handle.
std::shared_ptr<HttpClient> curl_http_client(std::optional<std::string> ca_file) {
  return std::make_shared<CurlHttpClient>(std::move(ca_file), false);
}

}  // namespace quorrel::framework
