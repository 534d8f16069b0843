#include "quorrel/framework/single_instance.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace quorrel::framework {

namespace {

// A second start's message is small; anything larger is not ours.
constexpr std::size_t kMaxMessage = 1 << 20;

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

std::string encode_second_start(const SecondStart& start) {
  return nlohmann::json{{"args", start.args}, {"cwd", start.cwd}}.dump();
}

Result<SecondStart> decode_second_start(const std::string& text) {
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return error("not a start message");
  const auto args = value.find("args");
  const auto cwd = value.find("cwd");
  if (args == value.end() || !args->is_array() || cwd == value.end() || !cwd->is_string()) {
    return error("not a start message");
  }
  SecondStart start;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return error("not a start message");
    start.args.push_back(arg.get<std::string>());
  }
  start.cwd = cwd->get<std::string>();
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
  int fd = -1;
  fs::path path;
  std::function<void(SecondStart)> on_start;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  bool released = false;

  void serve() {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping.load()) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory for a moment: a listener that gave up would leave a
        // dead socket behind, and the next start would take it for a crashed instance.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (stopping.load()) {
        ::close(client);
        return;
      }
      if (peer_is_us(client)) {
        // A stalled peer must not block the listener for long.
        timeval timeout{2, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (auto text = read_all(client)) {
          if (auto start = decode_second_start(*text)) {
            write_all(client, "ok");
            if (on_start) on_start(std::move(*start));
          }
        }
      }
      ::close(client);
    }
  }

  void stop() {
    std::lock_guard lock(mutex);
    if (released) return;
    released = true;
    stopping = true;
    ::unlink(path.c_str());
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  // After serve: under the mutex, so stop never touches a descriptor number reused since.
  void close_socket() {
    std::lock_guard lock(mutex);
    ::close(fd);
    fd = -1;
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
    const fs::path& socket_path, const SecondStart& this_start, std::function<void(SecondStart)> on_start) {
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

    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    if (::listen(server, 16) != 0) {
      ::close(server);
      return error(errno_text("listen"));
    }
    auto listener = std::make_shared<Listener>();
    listener->fd = server;
    listener->path = socket_path;
    listener->on_start = std::move(on_start);
    std::thread([listener] {
      pthread_setname_np(pthread_self(), "single-instance");
      listener->serve();
      listener->close_socket();
    }).detach();
    return std::pair{Outcome::First, std::unique_ptr<InstanceLock>(new InstanceLock(listener))};
  }
  return error("cannot take the instance socket " + socket_path.string());
}

}  // namespace quorrel::framework
