// A stand-alone driver for the fuzz targets where libFuzzer is not available (GCC builds):
// it replays every corpus file, then feeds randomly mutated corpus entries for a bounded
// time. Usage:
//   <target> [--seconds N] [--seed N] [--max-len N] <corpus file or folder>...
// A sanitizer report or a failed check ends the run; the input that caused it is written
// to "crash-<target>-<n>" in the current folder first.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Present only in sanitizer builds.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

namespace fs = std::filesystem;
using Input = std::vector<uint8_t>;

const Input* g_current = nullptr;
std::string g_name = "target";

void save_current() {
  if (g_current == nullptr) return;
  const std::string file = "crash-" + g_name + "-" + std::to_string(::getpid());
  if (std::FILE* out = std::fopen(file.c_str(), "wb")) {
    std::fwrite(g_current->data(), 1, g_current->size(), out);
    std::fclose(out);
    std::fprintf(stderr, "fuzz: input written to %s\n", file.c_str());
  }
}

void run(const Input& input) {
  g_current = &input;
  // A copy of exactly the input's size, so reading past its end is caught.
  auto* copy = static_cast<uint8_t*>(std::malloc(std::max<size_t>(input.size(), 1)));
  if (!input.empty()) std::memcpy(copy, input.data(), input.size());
  LLVMFuzzerTestOneInput(copy, input.size());
  std::free(copy);
  g_current = nullptr;
}

Input read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Tokens of the formats our parsers read; splicing them in reaches deeper than bit flips.
constexpr std::string_view kTokens[] = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800", "null", "true", "false", "0", "-1",
    "1e999", "4294967296", "18446744073709551616", "-0.0", "\"args\"", "\"cwd\"", "\"bytes\"", "\"width\"",
    "\"height\"", "\"fps\"", "\"count\"", "\"full\"", "\"version\"", "\"platforms\"", "\"signature\"", "\"url\"",
    "untrusted comment: ", "trusted comment: ", "\n", "RW", "Ed", "ED", "\x89PNG\r\n\x1a\n", "IHDR", "IDAT", "IEND",
    "\xff\xd8\xff", "RIFF", "WEBPVP8 ", "BM", "\xff\xff\xff\xff", "\x00\x00\x00\x00", "\xc3\xa4", "\xff"};

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : random_(seed) {}

  Input mutate(const std::vector<Input>& corpus, size_t max_len) {
    Input out = corpus.empty() ? Input() : corpus[pick(corpus.size())];
    const int rounds = 1 + static_cast<int>(pick(6));
    for (int r = 0; r < rounds; ++r) step(out, corpus);
    if (out.size() > max_len) out.resize(max_len);
    return out;
  }

 private:
  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  void step(Input& out, const std::vector<Input>& corpus) {
    switch (pick(8)) {
      case 0:  // flip a bit
        if (!out.empty()) out[pick(out.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      case 1:  // set a byte
        if (!out.empty()) out[pick(out.size())] = static_cast<uint8_t>(pick(256));
        break;
      case 2:  // insert a byte
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)), static_cast<uint8_t>(pick(256)));
        break;
      case 3: {  // delete a range
        if (out.empty()) break;
        const size_t at = pick(out.size());
        const size_t n = 1 + pick(std::min<size_t>(out.size() - at, 16));
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 4: {  // duplicate a range
        if (out.empty()) break;
        const size_t at = pick(out.size());
        const size_t n = 1 + pick(std::min<size_t>(out.size() - at, 64));
        const Input piece(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)), piece.begin(), piece.end());
        break;
      }
      case 5: {  // splice in a piece of another entry
        if (corpus.empty()) break;
        const Input& other = corpus[pick(corpus.size())];
        if (other.empty()) break;
        const size_t at = pick(other.size());
        const size_t n = 1 + pick(other.size() - at);
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)), other.begin() + static_cast<std::ptrdiff_t>(at),
                   other.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 6: {  // insert a token
        const std::string_view token = kTokens[pick(std::size(kTokens))];
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(pick(out.size() + 1)), token.begin(), token.end());
        break;
      }
      default:  // cut the end off
        if (!out.empty()) out.resize(pick(out.size()));
        break;
    }
  }

  std::mt19937_64 random_;
};

}  // namespace

// Called by a failed invariant check of a target before it aborts.
extern "C" void quorrel_fuzz_save_input() { save_current(); }

int main(int argc, char** argv) {
  g_name = fs::path(argv[0]).filename().string();
  double seconds = 0;
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  size_t max_len = 4096;
  std::vector<fs::path> sources;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--max-len" && i + 1 < argc) {
      max_len = std::strtoull(argv[++i], nullptr, 10);
    } else {
      sources.emplace_back(arg);
    }
  }
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_current);

  std::vector<Input> corpus;
  for (const fs::path& source : sources) {
    if (fs::is_directory(source)) {
      std::vector<fs::path> files;
      for (const auto& entry : fs::recursive_directory_iterator(source)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const fs::path& file : files) corpus.push_back(read_all(file));
    } else if (fs::is_regular_file(source)) {
      corpus.push_back(read_all(source));
    } else {
      std::fprintf(stderr, "fuzz: no corpus at %s\n", source.string().c_str());
      return 2;
    }
  }
  for (const Input& input : corpus) run(input);
  run(Input());
  std::printf("%s: replayed %zu corpus inputs\n", g_name.c_str(), corpus.size());
  if (seconds <= 0) return 0;

  Mutator mutator(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t executions = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; ++i, ++executions) run(mutator.mutate(corpus, max_len));
  }
  std::printf("%s: %llu mutated inputs in %.0f s (seed %llu), no failure\n", g_name.c_str(),
              static_cast<unsigned long long>(executions), seconds, static_cast<unsigned long long>(seed));
  return 0;
}
