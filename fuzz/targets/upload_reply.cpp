// The training service's reply to an upload.
#include "check.hpp"
#include "quorrel/settings/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)quorrel::parse_upload_reply(as_text(data, size));
  return 0;
}
