/*
 * Tests how the engine finds and loads its ONNX models through a fake host. A model path comes
 * from the host's resource folder, and the only second place is a development build's tree. The
 * folder the program was started from is never used. Each run of load_models gets a fresh
 * FakeHost, PreviewShared and LogCapture, then the tests compare its log lines, the note left in
 * preview.engine_note and the models present in the returned EngineState against a table of
 * outcomes. A last test checks that warm-up leaves no recurrent state in any matting stream and
 * that the analysis thread answers a job.
 */
#include "quorrel/engine/model_loading.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "frame_pipeline_support.hpp"
#include "quorrel/engine/library_loader.hpp"
#include "quorrel/engine/preview_state.hpp"

namespace quorrel {
namespace {

using testing::FakeHost;
using testing::LogCapture;

// Enters a folder for the life of the object, as a program started from there would be.
class StartedIn {
 public:
  // before_ is initialised before the body runs, so the starting folder is saved before the switch
  // and the destructor can go back to it.
  explicit StartedIn(const std::filesystem::path& folder) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  // Copies are refused, because each copy would restore the folder again when it is destroyed.
  StartedIn(const StartedIn&) = delete;
  StartedIn& operator=(const StartedIn&) = delete;
  // This runs even when an ASSERT returns early from the test, so a failing test does not leave
  // later tests in the planted folder.
  ~StartedIn() { std::filesystem::current_path(before_); }

 private:
  std::filesystem::path before_;
};

TEST(ModelPath, ResourceFolderFirstElseOnlyTheBuildTreeOfADevelopmentBuild) {
  FakeHost host;
  const auto missing = model_path(host, "quorrel_unified.onnx");
  // development_library_dir() has a value only in a development build, and the expected path is
  // derived from it: a library folder build/lib gives build/models/quorrel_unified.onnx.
  if (const auto libs = development_library_dir()) {
    EXPECT_EQ(missing, libs->parent_path() / "models" / "quorrel_unified.onnx");
    EXPECT_TRUE(missing.is_absolute()) << missing;
  } else {
    // No second place: the path where the file is missing, so the error names it.
    EXPECT_EQ(missing, host.resources() / "models" / "quorrel_unified.onnx");
  }
  // Once the file is in the resource folder, that folder wins over the development tree.
  host.install_model("unified.onnx", "quorrel_unified.onnx");
  EXPECT_EQ(model_path(host, "quorrel_unified.onnx"), host.resources() / "models" / "quorrel_unified.onnx");
}

TEST(ModelPath, ModelsInTheFolderTheProgramWasStartedFromAreNeverLoaded) {
  FakeHost host;
  host.install_model("matting.onnx", "rvm_mobilenetv3.onnx");
  host.install_model("segmentation.onnx", "person_multiclass.onnx");
  const std::filesystem::path planted = host.root() / "started-here";
  std::filesystem::create_directories(planted / "models");
  for (const auto& [stand_in, name] : {std::pair{"objects.onnx", "objects_student.onnx"},
                                       std::pair{"unified.onnx", "quorrel_unified.onnx"}}) {
    std::filesystem::copy_file(testing::stand_in_model(stand_in), planted / "models" / name);
  }
  // From here to the end of the test, the current folder is the planted one.
  StartedIn started(planted);

  for (const char* name : {"objects_student.onnx", "quorrel_unified.onnx"}) {
    const auto path = model_path(host, name);
    // A relative path would resolve against the planted folder, so the path must be empty or
    // absolute.
    EXPECT_TRUE(path.empty() || path.is_absolute()) << path;
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
  PreviewShared preview;
  LogCapture log;
  EngineState state = load_models(host, preview, false);
  EXPECT_FALSE(state.unified_model.has_value());
  // A missing object or unified model writes no line at all, as the first table case also shows,
  // so zero lines means the planted files were neither loaded nor tried.
  EXPECT_EQ(log.lines_starting("Gegenstands-Modell").size(), 0u) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(log.lines_starting("Neue KI-Engine").size(), 0u) << ::testing::PrintToString(log.lines());
}

struct LoadCase {
  const char* name;
  std::map<std::string, std::string> files;  // program name -> stand-in ("" = corrupt)
  bool allow_720p;
  std::vector<std::string> log;              // every line the loading wrote, in order
  // This is the text expected in preview.engine_note, or nullopt when loading leaves no note.
  std::optional<std::string> note;
  // These record whether the classic matting model and the unified model end up in the
  // EngineState.
  bool matting, unified;
};

// The cases show the following outcomes. A broken fp16 matting file writes no line and the
// single-precision file loads instead. When both matting files are broken, the failure names the
// single-precision file. When the matting model is only missing, it is not made the note, and the
// person-model line is. A broken person model is a note even when a later model also fails.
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
    // For a pattern like "P*", the line must start with P and carry at least one more character,
    // so an empty runtime error text does not match.
    if (pattern.ends_with('*')) {
      const std::string prefix = pattern.substr(0, pattern.size() - 1);
      return line.starts_with(prefix) && line.size() > prefix.size();
    }
    return line == pattern;
  };

  // Every case starts from its own host, preview and log capture, so nothing installed or logged
  // carries over between cases.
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
    // A count mismatch ends the whole test rather than just this case, because indexing c.log
    // below would otherwise run past its end.
    ASSERT_EQ(lines.size(), c.log.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(matches(lines[i], c.log[i])) << lines[i];
    const auto note = preview.engine_note.get();
    EXPECT_EQ(note.has_value(), c.note.has_value());
    if (note && c.note) {
      EXPECT_TRUE(matches(*note, *c.note)) << *note;
    }
    // The note repeats the log line word for word.
    if (note) {
      // The note must equal a logged line exactly, not merely match the same pattern.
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
  // Every stream's recurrent states must be empty once load_models returns.
  for (const auto& [key, stream] : streams) EXPECT_FALSE(stream.states.has_value());

  // The person and object models went to the analysis thread, which answers a job.
  AnalysisJob job;
  job.frame.width = 64;
  job.frame.height = 36;
  // A 64×36 RGBA frame needs 64 × 36 × 4 = 9216 bytes, all set to 200 here.
  job.frame.rgba.assign(64 * 36 * 4, 200);
  job.want_person = true;
  job.want_objects = true;
  state.analysis.set_limit(std::chrono::seconds(30));  // a loaded machine may take its time
  state.analysis.submit(std::move(job));
  const auto result = state.analysis.take();
  ASSERT_TRUE(result);
  // The one job asked for both masks, and both must come back without errors.
  EXPECT_TRUE(result->errors.empty());
  EXPECT_TRUE(result->person_mask);
  EXPECT_TRUE(result->objects_mask);
}

}  // namespace
}  // namespace quorrel
