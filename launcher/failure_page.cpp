#include "launcher/failure_page.h"

#include <string>
#include <utility>

#include "fsops/read_file.h"
#include "launcher/config/config.h"
#include "launcher/console.h"
#include "launcher/failure_server/failure_server.h"

namespace kelto {

namespace {

constexpr char kFailurePagePath[] = "/rel/failure.html";
constexpr char kFallbackPage[] = "<h1>Kelto Failure</h1>";

std::string FailurePageAddress() {
  if (ConfigData.Frontend.Enable && !ConfigData.Frontend.ListenAddr.empty()) {
    return ConfigData.Frontend.ListenAddr;
  }
  return ":8080";
}

}  // namespace

Error FailureServer() {
  std::string page;
  // Missing, unreadable or a directory: the reason is not shown.
  if (!fsops::ReadWholeFile(kFailurePagePath, &page).ok()) {
    PrintLine("Failed Load Failure Webpage.");
    page = kFallbackPage;
  }
  Error err = ServeFailurePage(FailurePageAddress(), std::move(page));
  if (!err.ok()) PrintLine("Failed Serve Failure Webpage: ", err.text());
  return err;
}

}  // namespace kelto
