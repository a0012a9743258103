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
//
// Each file is copied beside its destination and renamed onto it once it is
// whole and on disk (fsops::StagedCopy), and "/data/config.json" is put in
// place after the other two, though copied first: ended at any instant (a
// stop signal ends it at once), it leaves a volume that is laid out whole,
// or one without "/data/config.json", which the next start lays out again.
void CheckInit();

}  // namespace kelto
