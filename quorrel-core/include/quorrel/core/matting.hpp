#pragma once
// The recurrent video-matting network of the classic engine: a soft alpha matte and
// foreground colours for every frame, with the network's four recurrent states carried
// from one frame to the next. One session and one state per input size and target.
#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "quorrel/core/result.hpp"
#include "quorrel/core/session.hpp"

namespace quorrel {

struct MattingOutput {
  std::vector<uint8_t> alpha;                     // width × height, 0..255, rows top to bottom
  std::optional<std::vector<uint8_t>> foreground;  // width × height × 3, R, G, B a pixel
  uint32_t width = 0;
  uint32_t height = 0;
};

struct StreamKey {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t target = 0;
  auto operator<=>(const StreamKey&) const = default;
};

struct MattingStream {
  Session session;
  // The last run's outputs, whose "r1o".."r4o" the next run takes as its states without
  // copying them; none: the next run starts from zeros.
  std::optional<SessionOutputs> states;
};

// The network's internal scale: target over the longer side, kept within 0.2..1.0.
float downsample_ratio(uint32_t width, uint32_t height, uint32_t target);

// A matte or colour value 0..1 as a byte: clamped, scaled, rounded half up; NaN gives 0.
uint8_t matte_byte(float value);
// `matte_byte` over a run (as many values as both spans hold), the way "pha" and "fgr" are converted.
void matte_bytes(std::span<const float> values, std::span<uint8_t> out);

class MattingModel {
 public:
  // Loads the network once; that session serves the first size that is run.
  static Result<MattingModel> create(const std::filesystem::path& model_file);

  // `rgba` holds width × height pixels of R, G, B, A. Fails with "frame buffer size
  // mismatch", "unexpected matte size", a session-creation text or the runtime's text.
  Result<MattingOutput> run(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, uint32_t target);

  // Forgets the recurrent state of every stream; the sessions stay.
  void reset();

  bool half_precision() const { return half_precision_; }
  const std::map<StreamKey, MattingStream>& streams() const { return streams_; }

 private:
  MattingModel(std::filesystem::path model_file, Session session, bool half_precision);

  std::filesystem::path model_file_;
  std::map<StreamKey, MattingStream> streams_;
  bool half_precision_ = false;
  // The network's input planes, kept between runs: a fresh 11 MB buffer a frame costs
  // more in page faults than filling it.
  std::vector<float> src32_;
  std::vector<uint16_t> src16_;
};

}  // namespace quorrel
