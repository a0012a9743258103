#include "launcher/load_config.h"

#include <string>

#include "fsops/read_file.h"
#include "launcher/config/config.h"
#include "launcher/config/config_reader.h"
#include "launcher/console.h"
#include "launcher/lifecycle.h"

namespace kelto {

void LoadJSON() {
  PrintLine("Load Config '/data/config.json'");
  std::string text;
  if (Error err = fsops::ReadWholeFile(kConfigPath, &text, kMaxConfigSize); !err.ok()) {
    PrintLine("failed read file 'config.json': ", err.text());
    Dead();
  }
  if (Error err = DecodeConfig(text, ConfigData); !err.ok()) {
    PrintLine("failed parse 'config.json': ", err.text());
    Dead();
  }
  PrintLine("Config Loaded.");
}

}  // namespace kelto
