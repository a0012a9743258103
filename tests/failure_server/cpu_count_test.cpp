// Thread count from the affinity mask and the cgroup CPU quota.
#include "launcher/failure_server/cpu_count.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>

#include "tests/support/sandbox.h"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

struct QuotaCase {
  const char* name;
  // Files under the cgroup root: relative path and content.
  std::vector<std::pair<std::string, std::string>> files;
  // Passed to CgroupCpuLimit as text, so the result does not depend on the cgroup the test itself
  // runs in.
  const char* proc_self_cgroup;
  // Whole CPUs, quota divided by period and rounded up: 150000/100000 gives 2, and 5000/100000
  // gives 1, so a small quota is not mistaken for 0, which stands for no limit, an unreadable one
  // or no files.
  int limit;
};

const char kV2[] = "0::/app.slice/web\n";
// Only the second entry lists the cpu controller; the paths of the others must not be used for the
// quota.
const char kV1[] = "12:pids:/x\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n";

TEST(CgroupCpuLimit, Fixtures) {
  const QuotaCase cases[] = {
      {"v2 no limit", {{"app.slice/web/cpu.max", "max 100000\n"}}, kV2, 0},
      {"v2 quota", {{"app.slice/web/cpu.max", "150000 100000\n"}}, kV2, 2},
      {"v2 exact", {{"app.slice/web/cpu.max", "200000 100000\n"}}, kV2, 2},
      {"v2 below one", {{"app.slice/web/cpu.max", "5000 100000\n"}}, kV2, 1},
      {"v2 ancestor",
       {{"app.slice/web/cpu.max", "max 100000\n"}, {"app.slice/cpu.max", "300000 100000\n"}},
       kV2,
       3},
      {"v2 smallest wins",
       {{"app.slice/web/cpu.max", "400000 100000\n"}, {"app.slice/cpu.max", "250000 100000\n"}},
       kV2,
       3},
      {"v2 in a container (own cgroup at the root)", {{"cpu.max", "50000 50000\n"}}, "0::/\n", 1},
      {"v2 beside v1", {{"unified/app.slice/web/cpu.max", "700000 100000\n"}}, kV2, 7},
      {"v2 garbage", {{"app.slice/web/cpu.max", "lots 100000\n"}}, kV2, 0},
      {"v1 no limit",
       {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
        {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       kV1,
       0},
      {"v1 quota",
       {{"cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "250000\n"},
        {"cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       kV1,
       3},
      {"v1 mounted as cpu, container view at the mount root",
       {{"cpu/cpu.cfs_quota_us", "400000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       kV1,
       4},
      {"nothing there", {}, kV2, 0},
      {"path escaping the root is kept inside",
       {{"cpu.max", "100000 100000\n"}},
       "0::/../../etc\n",
       1},
  };
  for (const QuotaCase& c : cases) {
    // A fresh root for each case, so that no quota file of an earlier case is found.
    TempDir root;
    for (const auto& [path, content] : c.files) {
      // Fixture paths are nested, and the file's directory must exist before it is written.
      fs::create_directories((root.path() / path).parent_path());
      WriteFile(root.path() / path, content);
    }
    EXPECT_EQ(CgroupCpuLimit(root.path(), c.proc_self_cgroup), c.limit) << c.name;
  }
}

TEST(UsableCpuCount, WithinTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int n = UsableCpuCount();
  EXPECT_GE(n, 1);
  // Only an upper bound, since a CPU quota on the test machine may lower the count below the mask.
  EXPECT_LE(n, CPU_COUNT(&set));
}

}  // namespace
}  // namespace kelto
