/*
 * Checks that registering the virtual camera fails, naming the library's path, when that library
 * is missing, and that no elevated run is asked for.
 */
#include <atomic>

#include "command_fixture.hpp"
#include "quorrel/app/shell/vcam_setup.hpp"

namespace quorrel {
namespace {

namespace fs = std::filesystem;
using framework::Json;
using testing::CommandsApp;
using testing::error_text;
using testing::json_of;

// A registry that answers no default value for any key.
class NoClasses final : public ClassRegistry {
 public:
  std::optional<std::string> default_value(std::string_view) const override { return std::nullopt; }
};

// Counts each elevated run and reports a normal exit with code 0, so the test can check that none
// was made.
class CountingRunner final : public ElevatedRunner {
 public:
  ElevatedOutcome run(const fs::path&, const std::vector<Argument>&) override {
    ++runs;
    return {ElevatedOutcome::Kind::Exited, 0};
  }
  std::atomic<int> runs{0};
};

using VcamCommands = CommandsApp;

TEST_F(VcamCommands, AMissingLibraryIsNamedAndNoElevationIsAskedFor) {
  start();
  auto runner = std::make_shared<CountingRunner>();
  // Hands VcamSetup the empty registry, the counting runner and a fixed tool path.
  ASSERT_TRUE(handle->manage<VcamSetup>(std::make_shared<NoClasses>(), runner, fs::path("/opt/regsvr")));
  const fs::path library = installed_vcam_library(*handle);
  ASSERT_FALSE(fs::exists(library));
  EXPECT_EQ(library.filename(), "quorrel_vcam.so");
  EXPECT_EQ(error_text(call("register_vcam")), "Treiber-Datei fehlt: " + library.string());
  EXPECT_EQ(runner->runs, 0);
  const auto status = json_of(call("get_vcam_status"));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["registered"], false);
}

}  // namespace
}  // namespace quorrel
