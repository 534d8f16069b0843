#pragma once
// Where a pass's processor time goes, read from the kernel's per-thread scheduler figures
// (/proc/self/task/*/schedstat): time on a processor and time runnable but waiting for
// one, for the calling thread, the pool's workers (named by the pool's prefix) and every
// other thread of the process (the runtime's own threads, above all).
#include <dirent.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

namespace quorrel::bench {

enum class ThreadGroup { caller, workers, others };
inline constexpr std::size_t kThreadGroups = 3;

struct GroupTimes {
  double run_ms = 0;   // on a processor
  double wait_ms = 0;  // runnable, waiting for a processor
};

using ThreadTimes = std::array<GroupTimes, kThreadGroups>;

namespace detail {

inline bool read_small_file(const std::string& path, char* buffer, std::size_t size) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  const std::size_t n = std::fread(buffer, 1, size - 1, file);
  std::fclose(file);
  buffer[n] = '\0';
  return n > 0;
}

}  // namespace detail

// Totals since each thread started, by group.
inline ThreadTimes sample_thread_times(std::string_view worker_prefix) {
  ThreadTimes times{};
  const long self = static_cast<long>(::gettid());
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return times;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    char stat[128];
    if (!detail::read_small_file(task + "/schedstat", stat, sizeof stat)) continue;
    unsigned long long run = 0, wait = 0;
    if (std::sscanf(stat, "%llu %llu", &run, &wait) != 2) continue;
    ThreadGroup group = ThreadGroup::others;
    if (std::strtol(entry->d_name, nullptr, 10) == self) {
      group = ThreadGroup::caller;
    } else {
      char name[32];
      // The system keeps the first 15 bytes of a name.
      const std::string_view prefix = worker_prefix.substr(0, 15);
      if (detail::read_small_file(task + "/comm", name, sizeof name) &&
          std::string_view(name).starts_with(prefix))
        group = ThreadGroup::workers;
    }
    GroupTimes& g = times[static_cast<std::size_t>(group)];
    g.run_ms += static_cast<double>(run) / 1e6;
    g.wait_ms += static_cast<double>(wait) / 1e6;
  }
  ::closedir(dir);
  return times;
}

inline ThreadTimes operator-(const ThreadTimes& a, const ThreadTimes& b) {
  ThreadTimes d{};
  for (std::size_t i = 0; i < kThreadGroups; ++i) {
    d[i].run_ms = a[i].run_ms - b[i].run_ms;
    d[i].wait_ms = a[i].wait_ms - b[i].wait_ms;
  }
  return d;
}

}  // namespace quorrel::bench
