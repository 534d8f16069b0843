#pragma once
// The engine's models, loaded once per engine run at the first camera open: the matting
// model (half precision first), the person and object models for the analysis thread and
// the unified model. Each is optional: a model that cannot be loaded is reported in the log
// (and, for the matting and person models, in the engine note) and the frames go on
// without it.
#include <array>
#include <filesystem>
#include <string_view>

#include "quorrel/engine/engine_state.hpp"

namespace quorrel {

class EngineHost;
struct PreviewShared;

inline constexpr std::array<std::string_view, 2> kMattingModelFiles = {"rvm_mobilenetv3_fp16.onnx",
                                                                       "rvm_mobilenetv3.onnx"};
inline constexpr std::string_view kPersonModelFile = "person_multiclass.onnx";
inline constexpr std::string_view kObjectModelFile = "objects_student.onnx";
inline constexpr std::string_view kUnifiedModelFile = "quorrel_unified.onnx";

// "models/<name>" in the resource folder when a file is there; else, in development builds,
// the file in the build tree's "models" folder (not checked), and in other builds the empty
// path, which names no file. Never a relative path, never an error.
std::filesystem::path model_path(const EngineHost& host, std::string_view file_name);

// Loads and warms up every model, logs each outcome, starts the analysis thread
// "quorrel-analyze" with the person and object models and builds the run's state.
// `allow_720p`: the 1280×720 matte may be used in this run (its warm-up runs too).
// A thread that cannot be started throws std::runtime_error("analyze thread").
EngineState load_models(EngineHost& host, PreviewShared& preview, bool allow_720p);

}  // namespace quorrel
