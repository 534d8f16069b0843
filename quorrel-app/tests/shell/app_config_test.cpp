/*
 * Checks what generate_context builds from BuildSettings: the main window and identity, the page's
 * command grants, the embedded page and icon, and the update settings with their key check. base64
 * and key_file produce a public key file in the encoded form the build settings take.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "quorrel/app/shell/app_config.hpp"

namespace quorrel {
namespace {

// Standard base64 with padding. Each full group of three bytes becomes four characters; for
// example "Ma" leaves two bytes and encodes to "TWE=", and an empty input gives "".
std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // i + 2 < size ensures that three bytes remain for the group.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += alphabet[(n >> k) & 63];
  }
  // One byte left gives two characters and "==".
  if (i + 1 == bytes.size()) {
    const unsigned n = (unsigned char)bytes[i] << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    for (int k = 18; k >= 6; k -= 6) out += alphabet[(n >> k) & 63];
    out += "=";
  }
  return out;
}

// A well-formed minisign public key file (its key bytes are arbitrary), base64 encoded.
std::string key_file(std::string algorithm = "Ed") {
  // 2 tag bytes + 8 id bytes + 32 key bytes = 42 bytes, which give a 56-character key line. With
  // the 57-byte comment line and two newlines the file is 114 bytes, encoded to 152 characters.
  std::string key = algorithm + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + std::string(32, '\x2a');
  return base64("untrusted comment: minisign public key: 0807060504030201\n" + base64(key) + "\n");
}

TEST(AppConfig, TheWindowAndIdentityAsConfigured) {
  auto config = generate_context(BuildSettings{"com.example.quorrel", "", ""});
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->product_name, "Quorrel");
  EXPECT_EQ(config->version, "0.14.22");
  EXPECT_EQ(config->identifier, "com.example.quorrel");
  ASSERT_EQ(config->windows.size(), 1u);
  const auto& main = config->windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Quorrel \xE2\x80\x94 TolvaneWorks");
  EXPECT_EQ(main.inner_size, (framework::Size{460, 900}));
  EXPECT_EQ(main.min_inner_size, (framework::Size{420, 600}));
  EXPECT_FALSE(main.max_inner_size);
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.center);
  EXPECT_TRUE(main.resizable && main.maximizable && main.minimizable && main.closable && main.decorations && main.focus);
  EXPECT_FALSE(main.devtools || main.always_on_top || main.skip_taskbar || main.transparent || main.fullscreen);
  EXPECT_FALSE(config->csp);
  // Empty update host and key in the settings leave the updater without endpoints and without a
  // key.
  EXPECT_TRUE(config->updater.endpoints.empty()) << "no update host is baked in";
  EXPECT_TRUE(config->updater.pubkey.empty()) << "no update key is baked in";
}

TEST(AppConfig, ThePageIsGrantedExactlyListeningAndTheConfirmation) {
  auto config = generate_context(BuildSettings{"com.example.quorrel", "", ""});
  ASSERT_TRUE(config);
  for (const char* granted : {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|confirm"}) {
    // Grants are per window label, so a window named "other" gets none of them.
    EXPECT_TRUE(config->is_granted("main", granted)) << granted;
    EXPECT_FALSE(config->is_granted("other", granted)) << granted;
  }
  for (const char* refused : {"plugin:event|emit", "plugin:window|close", "plugin:updater|install", "plugin:process|restart",
                              "plugin:autostart|enable", "plugin:dialog|open", "plugin:app|version"}) {
    EXPECT_FALSE(config->is_granted("main", refused)) << refused;
  }
}

TEST(AppConfig, EmbedsThePageAndTheIcon) {
  auto config = generate_context(BuildSettings{"com.example.quorrel", "", ""});
  ASSERT_TRUE(config);
  // The page is served under "/" from the embedded assets.
  const auto* page = config->assets.find("/");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->mime, "text/html");
  EXPECT_NE(std::string(page->bytes.begin(), page->bytes.end()).find("<html lang=\"de\">"), std::string::npos);
  ASSERT_GT(config->icon_png.size(), 8u);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The icon must start with the 8-byte PNG file signature.
  EXPECT_TRUE(std::equal(signature, signature + 8, config->icon_png.begin()));
}

TEST(AppConfig, UpdateSettingsFromTheBuild) {
  auto config = generate_context(BuildSettings{"com.example.quorrel", "updates.example.com", key_file()});
  ASSERT_TRUE(config) << config.error();
  // The host is wrapped into an https URL with the fixed path /quorrel/updates/latest.json.
  EXPECT_EQ(config->updater.endpoints, std::vector<std::string>{"https://updates.example.com/quorrel/updates/latest.json"});
  // The key is kept as its 152-character encoded text, the length worked out for key_file.
  EXPECT_EQ(config->updater.pubkey.size(), 152u);

  // A host that carries a path and a query is refused.
  EXPECT_FALSE(generate_context(BuildSettings{"com.example.quorrel", "evil.com/x?y=", ""}));
  EXPECT_TRUE(check_update_pubkey(key_file()));
  // Each bad key is refused by both the check and generate_context: one too short, one with the
  // wrong algorithm tag, one of the right length whose last four characters are replaced by
  // padding, and one that is not base64 at all.
  for (const std::string& bad : {std::string("abc"), key_file("RW"), key_file().substr(0, 148) + "====", std::string(152, '!')}) {
    EXPECT_FALSE(check_update_pubkey(bad)) << bad;
    EXPECT_FALSE(generate_context(BuildSettings{"com.example.quorrel", "", bad})) << bad;
  }
}

}  // namespace
}  // namespace quorrel
