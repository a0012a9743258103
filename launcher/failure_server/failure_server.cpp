#include "launcher/failure_server/failure_server.h"

#include <utility>

#include "fsops/read_file.h"
#include "launcher/config/config.h"
#include "launcher/console.h"
#include "launcher/failure_server/serve_failure_page.h"

namespace kelto {

namespace {

constexpr char kFailurePagePath[] = "/rel/failure.html";
constexpr char kFallbackPage[] = "<h1>Kelto Failure</h1>";
constexpr char kDefaultListen[] = ":8080";

}  // namespace

Error FailureServer() {
  std::string address = kDefaultListen;
  // The address of a disabled frontend is never used, nor the backend's.
  if (ConfigData.Frontend.Enable && !ConfigData.Frontend.ListenAddr.empty()) {
    address = ConfigData.Frontend.ListenAddr;
  }
  std::string page;
  // Missing, unreadable or a directory: the reason is not shown.
  if (!fsops::ReadWholeFile(kFailurePagePath, &page).ok()) {
    PrintLine("Failed Load Failure Webpage.");
    page = kFallbackPage;
  }
  Error err = ServeFailurePage(address, std::move(page));
  if (!err.ok()) PrintLine("Failed Serve Failure Webpage: ", err.text());
  return err;
}

}  // namespace kelto
