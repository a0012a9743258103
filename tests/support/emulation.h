// Whether the tests run under user-mode emulation: the arm64 build's tests on
// a machine of another architecture, each test program and the launcher run
// by qemu-user-static. A few things some tests check are then the
// emulator's, not the launcher's; those tests skip, naming the emulator's
// difference with one of the reasons below, and check everything else as
// usual.
#pragma once

namespace kelto::testing {

// True in a build for another architecture than the build machine's.
bool UnderEmulation();

// The spawn reports an exec failure in the child as the child's exit status
// 127: the emulator makes the child with fork semantics, so the error never
// reaches the parent's memory.
inline constexpr const char* kEmulatedExecFailure =
    "under qemu-user-static an exec failure inside the spawn is reported as exit status 127 "
    "instead of the exec error (the emulator does not share the child's memory)";

// The emulator's own threads, translated code and slower start: bounds on a
// thread count, on memory or on time that the launcher holds natively.
inline constexpr const char* kEmulatedBounds =
    "under qemu-user-static the emulator's own threads, memory and time count against this "
    "bound, which emulation cannot hold";

// prctl(PR_SET_CHILD_SUBREAPER) is not passed on to the kernel.
inline constexpr const char* kEmulatedSubreaper =
    "under qemu-user-static prctl(PR_SET_CHILD_SUBREAPER) is refused (EINVAL)";

// The emulator rebuilds a program's environment: entries without '=' are
// dropped and the order is reversed.
inline constexpr const char* kEmulatedEnvironment =
    "under qemu-user-static a program's environment is rebuilt by the emulator (entries without "
    "'=' dropped, order reversed)";

// The emulator opens the program's own file on the lowest free descriptor,
// so a program started with its standard descriptors closed finds one open.
inline constexpr const char* kEmulatedDescriptors =
    "under qemu-user-static the emulator holds the program's own file open on the lowest free "
    "descriptor, so a closed standard descriptor is not seen closed";

// The emulator passes no NETLINK_SOCK_DIAG socket on to the kernel.
inline constexpr const char* kEmulatedSocketDiagnostics =
    "under qemu-user-static no socket diagnostics (NETLINK_SOCK_DIAG) socket can be made";

// Debian 12's own emulator (qemu-user-static 7.2) at times leaves a child
// that a program of several threads forks waiting for ever on one of the
// emulator's own locks, before the child's program runs. Not a difference a
// test skips for: a failure names it.
inline constexpr const char* kEmulatorForkDeadlock =
    "Under user-mode emulation this can be the emulator's own deadlock in a forked child, which "
    "qemu-user-static 7.2 (Debian 12's) has: 'make deps-test' as root installs version 10.";

// The emulator writes a program's core image itself; the program's end then
// carries no core flag.
inline constexpr const char* kEmulatedCoreDump =
    "under qemu-user-static the emulator writes the program's core image itself, and the "
    "program's end by its signal carries no core flag";

// ldd runs the program's loader, which for another architecture it does not
// know.
inline constexpr const char* kEmulatedLdd =
    "ldd cannot list the libraries of a program of another architecture";

}  // namespace kelto::testing

// Skips the current test under emulation with `reason`, one of the names
// above.
#define KELTO_SKIP_UNDER_EMULATION(reason) \
  if (::kelto::testing::UnderEmulation()) GTEST_SKIP() << ::kelto::testing::reason
