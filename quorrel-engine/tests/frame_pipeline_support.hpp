#pragma once
// Fixtures of the model-loading, pipeline, background and output tests: an engine host over
// temporary folders and a manual clock, and the lines the process log gained.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "quorrel/core/clock.hpp"
#include "quorrel/engine/engine_host.hpp"
#include "quorrel/settings/log.hpp"
#include "quorrel/testing/temp_dir.hpp"
#include "quorrel/testing/test_data.hpp"

namespace quorrel::testing {

// The process log, started once in a folder of its own; each capture sees the lines
// written after it was made.
class LogCapture {
 public:
  LogCapture() : start_(size()) {}

  std::vector<std::string> lines() const {
    std::ifstream in(file(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start_));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      // "[HH:MM:SS] " comes first.
      out.push_back(line.size() > 11 ? line.substr(11) : line);
    }
    return out;
  }

  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }

 private:
  static const std::filesystem::path& file() {
    static TempDir* dir = [] {
      auto* d = new TempDir();  // lives as long as the process: the log keeps its path
      init_log(FixedAppPaths{std::nullopt, d->path()}, "0.0.0-test");
      return d;
    }();
    static const std::filesystem::path path = dir->path() / "quorrel.log";
    return path;
  }
  static std::uintmax_t size() {
    std::error_code ec;
    const auto n = std::filesystem::file_size(file(), ec);
    return ec ? 0 : n;
  }

  std::uintmax_t start_;
};

struct ShareOffer {
  std::string install_id;
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// An engine host over temporary folders: "resources", "data" and "logs" in one TempDir.
class FakeHost : public EngineHost {
 public:
  FakeHost()
      : paths_(dir_.path() / "data", dir_.path() / "logs"),
        settings_(AppState{}),
        clock_(Clock::WallTime(std::chrono::milliseconds(1'700'000'000'123))) {
    std::filesystem::create_directories(resources());
  }

  std::filesystem::path resources() const { return dir_.path() / "resources"; }
  std::filesystem::path root() const { return dir_.path(); }

  // Puts a stand-in model into the resource folder's "models" under the program's name.
  void install_model(const std::string& stand_in, const std::string& name) {
    std::filesystem::create_directories(resources() / "models");
    std::filesystem::copy_file(stand_in_model(stand_in), resources() / "models" / name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  void install_broken_model(const std::string& name) { install_model("corrupt.onnx", name); }

  SharedSettings& settings() override { return settings_; }
  const AppPaths& paths() const override { return paths_; }
  std::filesystem::path resolve_resource(std::string_view relative,
                                         const std::filesystem::path& fallback) const override {
    const auto candidate = resources() / relative;
    std::error_code ec;
    return std::filesystem::exists(candidate, ec) || fallback.empty() ? candidate : fallback;
  }
  std::string package_version() const override { return "0.14.22"; }
  void offer_share(const std::string& install_id, std::span<const uint8_t> rgba, uint32_t width,
                   uint32_t height) override {
    offers.push_back({install_id, std::vector<uint8_t>(rgba.begin(), rgba.end()), width, height});
  }
  void boost_thread_priority() override {}
  Clock& clock() override { return clock_; }

  ManualClock& manual_clock() { return clock_; }

  std::vector<ShareOffer> offers;

 private:
  TempDir dir_;  // first: the folders below live in it
  FixedAppPaths paths_;
  SharedSettings settings_;
  ManualClock clock_;
};

}  // namespace quorrel::testing
