// The writer's side of the room kept for a gzip, against a real file: where
// a loan's writes begin, and cutting them off again when the loan is called
// in.
#include "launcher/shell_log/room_keeper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fsops/unique_fd.h"
#include "tests/shell_log/shell_log_test_util.h"

namespace kelto::testing {
namespace {

using shell_log::FileKey;
using shell_log::GzipRoom;
using shell_log::RoomKeeper;

// Appends `data` at the file's offset; its size afterwards.
int64_t Put(int fd, const std::string& data) {
  EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_size;
}

TEST(RoomKeeper, CalledLoanCutsWhatTheFileTookOnIt) {
  struct Case {
    const char* what;
    bool same_file;  // the loan's first write went to this file
    bool called;     // the loan was called in
    int64_t cut;
  };
  const Case cases[] = {
      {"called in, written on by this file", true, true, 6},
      {"called in, written on by another file", false, true, 0},
      {"still in force", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = (dir / "frontend.log").string();
    fsops::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    const FileKey file{1, 2};
    GzipRoom room;
    RoomKeeper keeper(room);
    int64_t size = Put(fd.get(), "before");
    room.BeginRun();
    room.Lend(1);
    const uint64_t loan = room.Loan();
    // The first write on the loan marks where what the file takes begins.
    ASSERT_TRUE(keeper.Leaves(fd.get(), c.same_file ? file : FileKey{1, 3}, size, 6));
    size = Put(fd.get(), "loaned");
    if (c.called) room.Owe(1, 0);

    EXPECT_EQ(keeper.GiveBack(fd.get(), file, size), c.cut);
    EXPECT_EQ(room.CalledLoan(), 0u) << "given back";
    EXPECT_EQ(room.Loan(), c.called ? 0u : loan);
    // The next write comes where the cut is.
    Put(fd.get(), "+");
    EXPECT_EQ(ReadFile(path), c.cut > 0 ? "before+" : "beforeloaned+");
  }
}

}  // namespace
}  // namespace kelto::testing
