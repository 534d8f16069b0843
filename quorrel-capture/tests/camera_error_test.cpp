/*
 * Checks camera_error_text, which turns platform errors into message errors. Four codes get fixed
 * German texts, three of them sharing the busy text. Any other code keeps its system text with
 * surrounding whitespace trimmed. Every translated text ends in " (Code 0x" plus eight hex digits.
 * Message errors pass through unchanged. It also checks that platform_error prefers a description
 * attached to a simulated failure over the system message.
 */
#include "quorrel/capture/camera_error.hpp"

#include <gtest/gtest.h>

#include "quorrel/capture/sim_media_platform.hpp"

namespace quorrel {
namespace {

// One text shared by codes 0xC00D3704, 0xC00D3EA2 and 0xC00D3EA3; only the appended code differs.
const std::string kBusy =
    "Die Kamera ist gerade von einem anderen Programm belegt (z. B. Discord, Browser, Windows-Kamera oder OBS). "
    "Dort die Kamera schließen – in Discord unbedingt „Quorrel“ statt der echten Webcam wählen. "
    "Quorrel versucht es automatisch weiter.";

TEST(CameraErrorText, CodeTable) {
  struct Case {
    uint32_t code;
    std::string system_text;
    std::string expected;
  };
  // The last cases show that trimming removes tabs, CR/LF, U+00A0 and U+3000. An empty system text
  // leaves only the leading space before "(Code".
  const Case cases[] = {
      {0x80070005, "Access is denied.",
       "Windows blockiert den Kamerazugriff. Einstellungen → Datenschutz und Sicherheit → Kamera → „Desktop-Apps den "
       "Zugriff auf die Kamera erlauben“ einschalten. (Code 0x80070005)"},
      {0xC00D36B4, "",
       "Dieses Kameraformat wird nicht unterstützt – bitte ein anderes Format wählen. (Code 0xC00D36B4)"},
      {0xC00D3704, "", kBusy + " (Code 0xC00D3704)"},
      {0xC00D3EA2, "", kBusy + " (Code 0xC00D3EA2)"},
      {0xC00D3EA3, "", kBusy + " (Code 0xC00D3EA3)"},
      {0x80004005, "  \tUnspecified error \r\n", "Unspecified error (Code 0x80004005)"},
      {0x00000005, "", " (Code 0x00000005)"},
      {0xC00D36E6, "\u00A0Attribut fehlt\u3000", "Attribut fehlt (Code 0xC00D36E6)"},
  };
  for (const Case& c : cases) {
    const CameraError out = camera_error_text(CameraError::platform(c.code, c.system_text));
    // The result is always a message error, so callers can no longer tell it was a platform code.
    EXPECT_FALSE(out.is_platform());
    EXPECT_EQ(out.text(), c.expected);
  }
}

TEST(CameraErrorText, MessagesPassUnchanged) {
  for (const char* text : {"Kamera nicht mehr angeschlossen", "camera stream ended", ""}) {
    EXPECT_EQ(camera_error_text(CameraError::message(text)), CameraError::message(text));
  }
}

TEST(CameraErrorText, PlatformErrorPrefersTheAttachedDescription) {
  media::SimScript script;
  script.system_messages[0x80004005] = "Unspecified error\r\n";
  media::SimMediaPlatform sim(script);

  // No description: the system's message, trailing line end removed.
  EXPECT_EQ(platform_error(sim, hr_from_code(0x80004005)), CameraError::platform(0x80004005, "Unspecified error"));
  // An untranslated platform error prints "(0x80004005)", without the word "Code" that the
  // translation adds.
  EXPECT_EQ(platform_error(sim, hr_from_code(0x80004005)).text(), "Unspecified error (0x80004005)");

  // A description attached to the failure wins.
  sim.add_failure({.call = media::SimCall::Startup, .code = 0x80004005, .description = "Gerät weg \n"});
  ASSERT_TRUE(hr_failed(sim.startup(media::kMfVersion, 0)));
  // The attached description replaces the system text and is trimmed of its trailing space and
  // newline.
  EXPECT_EQ(platform_error(sim, hr_from_code(0x80004005)).message_text(), "Gerät weg");

  // Success without an object: the system's text for success, code 0.
  EXPECT_EQ(camera_error_text(platform_error(sim, 0)).text(), "The operation completed successfully. (Code 0x00000000)");
}

}  // namespace
}  // namespace quorrel
