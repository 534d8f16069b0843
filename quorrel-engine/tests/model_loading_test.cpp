#include "quorrel/engine/model_loading.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "frame_pipeline_support.hpp"
#include "quorrel/engine/preview_state.hpp"

namespace quorrel {
namespace {

using testing::FakeHost;
using testing::LogCapture;

TEST(ModelPath, ResourceFolderFirstElseTheFallback) {
  FakeHost host;
  const auto fallback = model_path(host, "quorrel_unified.onnx");
  EXPECT_EQ(fallback.filename(), "quorrel_unified.onnx");
  EXPECT_NE(fallback, host.resources() / "models" / "quorrel_unified.onnx");
  host.install_model("unified.onnx", "quorrel_unified.onnx");
  EXPECT_EQ(model_path(host, "quorrel_unified.onnx"), host.resources() / "models" / "quorrel_unified.onnx");
}

struct LoadCase {
  const char* name;
  std::map<std::string, std::string> files;  // program name -> stand-in ("" = corrupt)
  bool allow_720p;
  std::vector<std::string> log;              // every line the loading wrote, in order
  std::optional<std::string> note;
  bool matting, unified;
};

TEST(LoadModels, LogLinesAndNotesPerOutcome) {
  const std::string person_missing_prefix = "Personen-Modell nicht geladen: ";
  const std::vector<LoadCase> cases = {
      {"nothing at all",
       {},
       true,
       {"KI-Modell nicht geladen: keine Modelldatei gefunden", "Personen-Modell nicht geladen: *",
        "KI aufgewärmt in 0 ms (720p=true)"},
       "Personen-Modell nicht geladen: *",
       false,
       false},
      {"single precision only",
       {{"rvm_mobilenetv3.onnx", "matting.onnx"}, {"person_multiclass.onnx", "segmentation.onnx"}},
       true,
       {"KI-Modell geladen: rvm_mobilenetv3.onnx (fp16=false)", "KI aufgewärmt in 0 ms (720p=true)"},
       std::nullopt,
       true,
       false},
      {"half precision wins",
       {{"rvm_mobilenetv3_fp16.onnx", "matting_fp16.onnx"},
        {"rvm_mobilenetv3.onnx", "matting.onnx"},
        {"person_multiclass.onnx", "segmentation.onnx"}},
       false,
       {"KI-Modell geladen: rvm_mobilenetv3_fp16.onnx (fp16=true)", "KI aufgewärmt in 0 ms (720p=false)"},
       std::nullopt,
       true,
       false},
      {"broken half precision, good single",
       {{"rvm_mobilenetv3_fp16.onnx", ""},
        {"rvm_mobilenetv3.onnx", "matting.onnx"},
        {"person_multiclass.onnx", "segmentation.onnx"}},
       true,
       {"KI-Modell geladen: rvm_mobilenetv3.onnx (fp16=false)", "KI aufgewärmt in 0 ms (720p=true)"},
       std::nullopt,
       true,
       false},
      {"both matting files broken; objects and unified loaded",
       {{"rvm_mobilenetv3_fp16.onnx", ""},
        {"rvm_mobilenetv3.onnx", ""},
        {"person_multiclass.onnx", "segmentation.onnx"},
        {"objects_student.onnx", "objects.onnx"},
        {"quorrel_unified.onnx", "unified.onnx"}},
       true,
       {"KI-Modell nicht geladen: rvm_mobilenetv3.onnx: *", "KI aufgewärmt in 0 ms (720p=true)",
        "Gegenstands-Modell geladen", "Neue KI-Engine geladen"},
       "KI-Modell nicht geladen: rvm_mobilenetv3.onnx: *",
       false,
       true},
      {"broken objects and unified",
       {{"rvm_mobilenetv3.onnx", "matting.onnx"},
        {"person_multiclass.onnx", ""},
        {"objects_student.onnx", ""},
        {"quorrel_unified.onnx", ""}},
       true,
       {"KI-Modell geladen: rvm_mobilenetv3.onnx (fp16=false)", "Personen-Modell nicht geladen: *",
        "KI aufgewärmt in 0 ms (720p=true)", "Gegenstands-Modell nicht geladen: *", "Neue KI-Engine nicht geladen: *"},
       "Personen-Modell nicht geladen: *",
       true,
       false},
  };
  // A trailing '*' stands for the runtime's own error text.
  const auto matches = [](const std::string& line, const std::string& pattern) {
    if (pattern.ends_with('*')) {
      const std::string prefix = pattern.substr(0, pattern.size() - 1);
      return line.starts_with(prefix) && line.size() > prefix.size();
    }
    return line == pattern;
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    for (const auto& [name, stand_in] : c.files) {
      if (stand_in.empty())
        host.install_broken_model(name);
      else
        host.install_model(stand_in, name);
    }
    PreviewShared preview;
    LogCapture log;
    EngineState state = load_models(host, preview, c.allow_720p);

    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), c.log.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(matches(lines[i], c.log[i])) << lines[i];
    const auto note = preview.engine_note.get();
    EXPECT_EQ(note.has_value(), c.note.has_value());
    if (note && c.note) {
      EXPECT_TRUE(matches(*note, *c.note)) << *note;
    }
    // The note repeats the log line word for word.
    if (note) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), *note), lines.end());
    }
    EXPECT_EQ(state.classic.matting_model.has_value(), c.matting);
    EXPECT_EQ(state.unified_model.has_value(), c.unified);
  }
}

TEST(LoadModels, WarmUpLeavesNoRecurrentStateAndTheAnalysisThreadAnswers) {
  FakeHost host;
  host.install_model("matting.onnx", "rvm_mobilenetv3.onnx");
  host.install_model("segmentation.onnx", "person_multiclass.onnx");
  host.install_model("objects.onnx", "objects_student.onnx");
  PreviewShared preview;
  EngineState state = load_models(host, preview, true);

  ASSERT_TRUE(state.classic.matting_model);
  const auto& streams = state.classic.matting_model->streams();
  EXPECT_EQ(streams.size(), 2u);  // 640×360 with target 480 and 1280×720 with target 512
  for (const auto& [key, stream] : streams) EXPECT_FALSE(stream.states.has_value());

  // The person and object models went to the analysis thread, which answers a job.
  AnalysisJob job;
  job.frame.width = 64;
  job.frame.height = 36;
  job.frame.rgba.assign(64 * 36 * 4, 200);
  job.want_person = true;
  job.want_objects = true;
  state.analysis.set_limit(std::chrono::seconds(30));  // a loaded machine may take its time
  state.analysis.submit(std::move(job));
  const auto result = state.analysis.take();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->errors.empty());
  EXPECT_TRUE(result->person_mask);
  EXPECT_TRUE(result->objects_mask);
}

}  // namespace
}  // namespace quorrel
