#include "quorrel/app/shell/tray.hpp"

namespace quorrel {

// The program has no tray icon yet, so an announcement reaches only the page's event.
void show_update_in_tray(const framework::AppHandle&, const UpdateInfo&) {}

}  // namespace quorrel
