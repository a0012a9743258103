// What the test process may do beyond an ordinary user. Tests that need a
// privilege ask here and skip, naming it, when it is missing: the suite runs
// as root in CI and as an ordinary user on contributors' machines.
#pragma once

#include <linux/capability.h>
#include <sys/types.h>

namespace kelto::testing {

// Whether the calling thread has capability `cap` (CAP_CHOWN, CAP_FSETID,
// ...) in its effective set.
bool HasCapability(int cap);

// The owner for a test file that is meant to belong to someone else: `uid`
// and `gid` when this process may give files away (CAP_CHOWN), else its own
// user and group, so that the rest of the test still runs. `as_asked` tells
// which; a test that got its own ids says so at its end
// with GTEST_SKIP() << kOwnerChangeNeedsChown.
struct TestOwner {
  uid_t uid;
  gid_t gid;
  bool as_asked;
};
TestOwner OwnerOrSelf(uid_t uid, gid_t gid);

// The reason a test gives when it ran with its own ids only.
inline constexpr const char* kOwnerChangeNeedsChown =
    "giving a file another owner needs CAP_CHOWN (root), which this process lacks: "
    "checked with the process's own user and group only";

// The reason a test gives when it could not check set-ID bits: the kernel
// clears them on every write by a process without CAP_FSETID, and a new file
// is written after it was given its mode.
inline constexpr const char* kSetIdNeedsFsetid =
    "set-user-ID and set-group-ID bits of a file that this process writes survive only with "
    "CAP_FSETID (root), which this process lacks";

}  // namespace kelto::testing
