#include "quorrel/framework/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace quorrel::framework {

namespace {

// A second start's message is small; anything larger is not ours.
constexpr std::size_t kMaxMessage = 1 << 20;
// Connections being read at once; beyond that the oldest one gives way.
constexpr std::size_t kMaxClients = 32;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(address.sun_path)) return error("socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> read_all(int fd) {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
    if (data.size() > kMaxMessage) return std::nullopt;
  }
}

// Answers whether the peer runs as our own user.
bool peer_is_us(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::getuid();
}

}  // namespace

namespace {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Arguments and folders are bytes to the system, not necessarily UTF-8. Text that is valid
// UTF-8 travels as a JSON string; anything else as {"bytes": [b, ...]}, so nothing is lost.
nlohmann::json encode_bytes(const std::string& text) {
  if (valid_utf8(text)) return text;
  nlohmann::json bytes = nlohmann::json::array();
  for (const char c : text) bytes.push_back(static_cast<unsigned char>(c));
  return nlohmann::json{{"bytes", std::move(bytes)}};
}

std::optional<std::string> decode_bytes(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto bytes = value.find("bytes");
  if (bytes == value.end() || !bytes->is_array()) return std::nullopt;
  std::string text;
  text.reserve(bytes->size());
  for (const auto& byte : *bytes) {
    if (!byte.is_number_unsigned() || byte.get<uint64_t>() > 255) return std::nullopt;
    text += static_cast<char>(byte.get<uint8_t>());
  }
  return text;
}

}  // namespace

std::string encode_second_start(const SecondStart& start) {
  nlohmann::json args = nlohmann::json::array();
  for (const std::string& arg : start.args) args.push_back(encode_bytes(arg));
  return nlohmann::json{{"args", std::move(args)}, {"cwd", encode_bytes(start.cwd)}}.dump();
}

Result<SecondStart> decode_second_start(const std::string& text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return error("not a start message");
  const auto args = value.find("args");
  const auto cwd = value.find("cwd");
  if (args == value.end() || !args->is_array() || cwd == value.end()) return error("not a start message");
  SecondStart start;
  for (const auto& arg : *args) {
    auto bytes = decode_bytes(arg);
    if (!bytes) return error("not a start message");
    start.args.push_back(std::move(*bytes));
  }
  auto folder = decode_bytes(*cwd);
  if (!folder) return error("not a start message");
  start.cwd = std::move(*folder);
  return start;
}

Result<fs::path> instance_socket_path(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return fs::path(runtime) / (identifier + ".sock");
  // Without a runtime folder: a private folder in /tmp that must be ours and closed to others,
  // so no other user can stand in for the running instance.
  const fs::path dir = fs::path("/tmp") / (identifier + "-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return error(errno_text("mkdir"));
  struct stat info{};
  if (::lstat(dir.c_str(), &info) != 0) return error(errno_text("lstat"));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    return error("unsafe instance folder " + dir.string());
  }
  return dir / "instance.sock";
}

struct InstanceLock::Listener {
  using Clock = std::chrono::steady_clock;

  struct Client {
    int fd;
    std::string data;
    Clock::time_point deadline;
  };

  int fd = -1;
  int wake_read = -1;
  int wake_write = -1;
  fs::path path;
  std::function<void(SecondStart)> on_start;
  std::chrono::milliseconds message_deadline{2000};
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  bool released = false;

  // Clients are read side by side without blocking, each against a deadline for its whole
  // message: a stalled or trickling client costs the others nothing, and a start whose
  // process has given up is dropped rather than acted on late.
  void serve() {
    std::vector<Client> clients;
    std::vector<pollfd> polled;
    while (!stopping.load()) {
      polled.clear();
      polled.push_back({wake_read, POLLIN, 0});
      polled.push_back({fd, POLLIN, 0});
      for (const Client& client : clients) polled.push_back({client.fd, POLLIN, 0});
      int timeout = -1;
      if (!clients.empty()) {
        Clock::time_point earliest = clients.front().deadline;
        for (const Client& client : clients) earliest = std::min(earliest, client.deadline);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(earliest - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
      }
      if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (stopping.load()) break;

      const Clock::time_point now = Clock::now();
      std::vector<Client> open;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& client = clients[i];
        if ((polled[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && read_available(client)) continue;
        if (now >= client.deadline) {
          ::close(client.fd);
          continue;
        }
        open.push_back(std::move(client));
      }
      clients = std::move(open);
      if ((polled[1].revents & POLLIN) != 0) accept_waiting(clients);
    }
    for (const Client& client : clients) ::close(client.fd);
  }

  // Reads what the client has sent so far. Answers true when the client is done with (and
  // closed): its message was complete, or it failed.
  bool read_available(Client& client) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n > 0) {
        client.data.append(buffer, static_cast<std::size_t>(n));
        if (client.data.size() <= kMaxMessage) continue;
      }
      if (n == 0) finish(client);
      ::close(client.fd);
      return true;
    }
  }

  void finish(Client& client) {
    auto start = decode_second_start(client.data);
    if (!start) return;
    // Two bytes always fit a fresh socket's buffer.
    if (::send(client.fd, "ok", 2, MSG_NOSIGNAL | MSG_DONTWAIT) != 2) return;
    if (on_start) on_start(std::move(*start));
  }

  void accept_waiting(std::vector<Client>& clients) {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          // Out of descriptors or memory for a moment: a listener that gave up would leave a
          // dead socket behind, and the next start would take it for a crashed instance.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return;
      }
      if (!peer_is_us(client)) {
        ::close(client);
        continue;
      }
      if (clients.size() >= kMaxClients) {
        ::close(clients.front().fd);
        clients.erase(clients.begin());
      }
      clients.push_back(Client{client, {}, Clock::now() + message_deadline});
    }
  }

  void stop() {
    std::lock_guard lock(mutex);
    if (released) return;
    released = true;
    stopping = true;
    ::unlink(path.c_str());
    if (wake_write >= 0) {
      const char byte = 1;
      [[maybe_unused]] const ssize_t ignored = ::write(wake_write, &byte, 1);
    }
  }

  // After serve: under the mutex, so stop never touches a descriptor number reused since.
  void close_socket() {
    std::lock_guard lock(mutex);
    for (int* owned : {&fd, &wake_read, &wake_write}) {
      if (*owned >= 0) ::close(*owned);
      *owned = -1;
    }
  }
};

namespace {

// Held while a start looks at the socket, removes a stale one and binds its own: two
// starts at once must not both find the same stale socket and both end up listening.
class StartLock {
 public:
  explicit StartLock(const fs::path& socket_path) {
    const std::string path = socket_path.string() + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error_ = errno_text("open lock");
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = errno_text("lock");
        return;
      }
    }
  }
  ~StartLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace

InstanceLock::InstanceLock(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
  if (listener_) listener_->stop();
}

Result<std::pair<InstanceLock::Outcome, std::unique_ptr<InstanceLock>>> InstanceLock::acquire(
    const fs::path& socket_path, const SecondStart& this_start, std::function<void(SecondStart)> on_start,
    std::chrono::milliseconds message_deadline) {
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  const StartLock start_lock(socket_path);
  if (!start_lock.error().empty()) return error(start_lock.error());

  // Two rounds: a stale socket of a crashed instance is removed once, then bound again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return error(errno_text("socket"));
    if (::connect(client, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      timeval timeout{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      const bool sent = write_all(client, encode_second_start(this_start)) && ::shutdown(client, SHUT_WR) == 0;
      const auto reply = sent ? read_all(client) : std::nullopt;
      ::close(client);
      if (reply && *reply == "ok") return std::pair{Outcome::HandedOver, std::unique_ptr<InstanceLock>()};
      return error("the running instance did not take the start over");
    }
    const int connect_error = errno;
    ::close(client);
    if (connect_error == ECONNREFUSED) {
      ::unlink(socket_path.c_str());
    } else if (connect_error != ENOENT) {
      return error(std::string("connect: ") + std::strerror(connect_error));
    }

    // Non-blocking: the listener accepts whatever is waiting and then goes back to poll.
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server < 0) return error(errno_text("socket"));
    const mode_t old_mask = ::umask(077);
    const int bound = ::bind(server, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
    const int bind_error = errno;
    ::umask(old_mask);
    if (bound != 0) {
      ::close(server);
      if (bind_error == EADDRINUSE) continue;  // another start won the race: talk to it
      return error(std::string("bind: ") + std::strerror(bind_error));
    }
    if (::listen(server, 64) != 0) {
      ::close(server);
      return error(errno_text("listen"));
    }
    auto listener = std::make_shared<Listener>();
    listener->fd = server;
    listener->path = socket_path;
    listener->on_start = std::move(on_start);
    listener->message_deadline = message_deadline;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      ::unlink(socket_path.c_str());
      listener->close_socket();
      return error(errno_text("pipe"));
    }
    listener->wake_read = wake[0];
    listener->wake_write = wake[1];
    try {
      std::thread([listener] {
        pthread_setname_np(pthread_self(), "single-instance");
        listener->serve();
        listener->close_socket();
      }).detach();
    } catch (const std::system_error& e) {
      ::unlink(socket_path.c_str());
      listener->close_socket();
      return error(std::string("listener thread: ") + e.what());
    }
    return std::pair{Outcome::First, std::unique_ptr<InstanceLock>(new InstanceLock(listener))};
  }
  return error("cannot take the instance socket " + socket_path.string());
}

}  // namespace quorrel::framework
