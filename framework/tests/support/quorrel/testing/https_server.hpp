#pragma once
// An HTTPS server on 127.0.0.1 for tests of the online services, with a certificate for
// 127.0.0.1 that the test makes for itself (it is also its own authority: clients trust
// exactly ca_file()). Routes are cpp-httplib handlers; the server stops when dropped.
// It counts the connections it accepted, so tests can tell a reused connection from new ones.
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorrel::testing {

class HttpsServer {
 public:
  HttpsServer() : folder_(make_folder()) {
    const std::string key = (folder_ / "key.pem").string();
    const std::string cert = (folder_ / "cert.pem").string();
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -addext basicConstraints=critical,CA:TRUE -keyout '" +
        key + "' -out '" + cert + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!server_->is_valid()) throw std::runtime_error("the test HTTPS server could not start");
    // Every accepted socket becomes one task of the server's queue.
    server_->new_task_queue = [this] { return new CountingQueue(connections_); };
  }

  ~HttpsServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  httplib::Server& routes() { return *server_; }

  // Starts serving on a free port of 127.0.0.1.
  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string ca_file() const { return (folder_ / "cert.pem").string(); }
  int port() const { return port_; }
  // Connections accepted since the start.
  int connections() const { return connections_.load(); }

 private:
  class CountingQueue final : public httplib::ThreadPool {
   public:
    explicit CountingQueue(std::atomic<int>& count) : ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT), count_(count) {}
    void enqueue(std::function<void()> task) override {
      ++count_;
      ThreadPool::enqueue(std::move(task));
    }

   private:
    std::atomic<int>& count_;
  };

  static std::filesystem::path make_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorrel-https-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    return pattern;
  }

  std::filesystem::path folder_;
  std::atomic<int> connections_{0};  // outlives the server's queue
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace quorrel::testing
