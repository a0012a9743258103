// Fuzz target of the configuration reader. On any bytes DecodeConfig must
// not crash, must give the same records and error text every time, must
// store nothing on a syntax error and only valid UTF-8 strings otherwise,
// and what it loads must survive being written back out and decoded again.
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/config_writer.h"
#include "launcher/config/config_reader.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Every field set, so that anything a decode stores or leaves shows.
kelto::ConfigJSON Prefilled() {
  kelto::ConfigJSON c;
  c.Frontend = {true, "e", "l", "w", {"p", "t"}, {"f", 1, 2, 3, true, true}, SIGHUP, 7};
  c.Backend = {true, "e", "l", {"f", 4, 5, 6, true, true}, SIGUSR2, 0};
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelto::testing::SameConfig;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  kelto::ConfigJSON first, second;
  const kelto::Error first_err = kelto::DecodeConfig(text, first);
  const kelto::Error second_err = kelto::DecodeConfig(text, second);
  Check(first_err.text() == second_err.text());
  Check(SameConfig(first, second));
  Check(kelto::testing::StringsAreValidUtf8(first));
  Check(first_err.text().find('\n') == std::string::npos);

  // A syntax error stores nothing, over zeros or over earlier values.
  kelto::ConfigJSON over = Prefilled();
  const kelto::Error over_err = kelto::DecodeConfig(text, over);
  Check(over_err.text() == first_err.text());
  if (first_err.text().rfind("unexpected ", 0) == 0) {
    Check(SameConfig(first, kelto::ConfigJSON()));
    Check(SameConfig(over, Prefilled()));
  } else {
    Check(first_err.ok() || first_err.text().rfind("cannot use ", 0) == 0);
  }

  if (first_err.ok()) {
    kelto::ConfigJSON again;
    const kelto::Error again_err = kelto::DecodeConfig(kelto::testing::WriteJson(first), again);
    Check(again_err.ok());
    Check(SameConfig(first, again));
  }
  return 0;
}
