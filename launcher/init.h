// First-run initialisation of the data volume.
#pragma once

namespace kelto {

// When "/data/config.json" does not exist (or cannot be examined), prints
// "Initializing Container...", creates "/data/frontend/", "/data/backend/",
// "/data/wwwroot/" and "/data/logs/" (octal 777 less the umask), copies the
// packaged configuration, index page and placeholder frontend from "/rel",
// and prints "Container Initialized. Please Edit 'config.json'.". No step's
// failure is reported or stops the others. On a volume that has
// "/data/config.json" it does nothing at all.
void CheckInit();

}  // namespace kelto
