// One process of the two-process single-instance test. Usage:
//   framework-instance-probe <identifier> <report file> [args...]
// The first instance writes "ready" to the report file, then appends one line for every
// later start ("start <cwd> <args...>") and quits when a later start passes "--quit".
// A later start must end inside build(): if it gets further it writes "built" and fails.
#include <fstream>
#include <iostream>

#include "quorrel/framework/app.hpp"
#include "quorrel/framework/headless.hpp"
#include "quorrel/framework/plugins.hpp"

using namespace quorrel::framework;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string report = argv[2];
  AppConfig config;
  config.product_name = "Probe";
  config.version = "1.0.0";
  config.identifier = argv[1];
  WindowConfig window;
  window.label = "main";
  window.visible = false;
  config.windows.push_back(window);

  auto app = Builder()
                 .backend(std::make_unique<HeadlessBackend>())
                 .plugin(single_instance_plugin([report](AppHandle& app, std::vector<std::string> args, std::string cwd) {
                   std::ofstream out(report, std::ios::app);
                   out << "start " << cwd;
                   bool quit = false;
                   for (std::size_t i = 3; i < args.size(); ++i) {
                     out << " " << args[i];
                     quit = quit || args[i] == "--quit";
                   }
                   out << "\n";
                   if (quit) app.exit(0);
                 }))
                 .setup([report](AppHandle&) -> Result<void> {
                   std::ofstream(report, std::ios::app) << "ready\n";
                   return {};
                 })
                 .build(config);
  if (!app) {
    std::cerr << "build failed: " << app.error() << "\n";
    return 3;
  }
  std::ofstream(report, std::ios::app) << "built\n";
  app->run();
}
