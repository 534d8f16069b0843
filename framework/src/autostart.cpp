/*
 * Writes, removes and checks a desktop entry file that starts the program at login.
 * quote_exec_argument and entry_text turn the executable and its arguments into an Exec line.
 * enable writes the whole entry to a temporary file and then renames it into place.
 */
#include "quorrel/framework/autostart.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace quorrel::framework {

std::string quote_exec_argument(const std::string& argument) {
  // Field codes start with '%'; a literal one is written twice.
  std::string escaped;
  bool needs_quotes = argument.empty();
  for (char c : argument) {
    switch (c) {
      case '"': case '`': case '$': case '\\':
        escaped += '\\';
        escaped += c;
        needs_quotes = true;
        break;
      case '%':
        escaped += "%%";
        break;
      case ' ': case '\t': case '\n': case '\'': case '>': case '<': case '~': case '|': case '&': case ';':
      case '*': case '?': case '#': case '(': case ')':
        escaped += c;
        needs_quotes = true;
        break;
      default:
        escaped += c;
    }
  }
  return needs_quotes ? "\"" + escaped + "\"" : escaped;
}

Autostart::Autostart(std::string product_name, fs::path executable, std::vector<std::string> args,
                     fs::path autostart_dir)
    : product_name_(std::move(product_name)),
      executable_(std::move(executable)),
      args_(std::move(args)),
      entry_(autostart_dir / (product_name_ + ".desktop")) {}

// Each argument is quoted on its own and joined to the others by one space. Then every backslash
// is doubled and each newline becomes \n, so the argument a$b ends up in the file as "a\\$b".
std::string Autostart::entry_text() const {
  // Exec is a string value: its own backslashes are escaped once more on top of the quoting.
  std::string exec = quote_exec_argument(executable_.string());
  for (const std::string& arg : args_) exec += " " + quote_exec_argument(arg);
  std::string exec_value;
  for (char c : exec) {
    if (c == '\\') exec_value += "\\\\";
    else if (c == '\n') exec_value += "\\n";
    else exec_value += c;
  }
  std::ostringstream out;
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Version=1.0\n"
      << "Name=" << product_name_ << "\n"
      << "Comment=" << product_name_ << " startup script\n"
      << "Exec=" << exec_value << "\n"
      << "StartupNotify=false\n"
      << "Terminal=false\n";
  return out.str();
}

Result<void> Autostart::enable() const {
  std::error_code ec;
  fs::create_directories(entry_.parent_path(), ec);
  if (ec) return error("cannot create " + entry_.parent_path().string() + ": " + ec.message());
  // The entry is written beside its final name and renamed over it, so a reader never sees a
  // half-written file. If the temporary file cannot be opened, the flush fails and the same error
  // is returned.
  const fs::path temporary = entry_.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << entry_text();
    if (!out.flush()) return error("cannot write " + temporary.string());
  }
  fs::rename(temporary, entry_, ec);
  if (ec) {
    // Removes the leftover temporary file; an error from this removal is not reported.
    fs::remove(temporary, ec);
    return error("cannot write " + entry_.string());
  }
  return {};
}

Result<void> Autostart::disable() const {
  std::error_code ec;
  // Removing an entry that does not exist sets no error code, so disabling twice succeeds.
  fs::remove(entry_, ec);
  if (ec) return error("cannot remove " + entry_.string() + ": " + ec.message());
  return {};
}

Result<bool> Autostart::is_enabled() const {
  std::error_code ec;
  const bool exists = fs::exists(entry_, ec);
  if (ec) return error(ec.message());
  return exists;
}

}  // namespace quorrel::framework
