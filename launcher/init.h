// First-run initialisation of the data volume.
#pragma once

namespace kelto {

// When "/data/config.json" does not exist (or cannot be examined), prints
// "Initializing Container...", creates "/data/frontend/", "/data/backend/",
// "/data/wwwroot/" and "/data/logs/" (octal 777 less the umask), copies the
// packaged configuration, index page and placeholder frontend from "/rel",
// and prints "Container Initialized. Please Edit 'config.json'.". Every step
// is tried in that order; one that fails prints "Failed Initialize
// Container:  <error>" and does not stop the others, and then the closing
// line is "Container Initialization Incomplete. Please Check '/data'."
// instead. A copy that fails leaves no destination it created. Nothing
// blocks on a destination that is not a regular file. On a volume that has
// "/data/config.json" it does nothing at all.
void CheckInit();

}  // namespace kelto
