#pragma once
// Files compiled into the program: the settings page and the program icon.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorrel {

struct EmbeddedFile {
  std::string path;  // "/index.html"
  std::span<const std::uint8_t> bytes;
};

// The settings page: every file of quorrel-app/ui.
const std::vector<EmbeddedFile>& embedded_ui();
// The program icons: every file of quorrel-app/icons.
const std::vector<EmbeddedFile>& embedded_icons();

}  // namespace quorrel
