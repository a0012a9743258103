#include "launcher/shell_log/gzip_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "launcher/shell_log/file_ops.h"

namespace kelto::shell_log {

namespace {

// What is read from B at a time. Z grows by about this much at most between
// two looks at the free space, so it is small against any size limit.
constexpr size_t kReadChunk = 32 * 1024;
// What deflate may produce at a time: as much as it reads at most, short of
// the rare piece that does not compress, which takes one more round. The
// output is the same whatever this size; a smaller one keeps the peak of a
// compression's memory down.
constexpr size_t kOutChunk = 32 * 1024;
// While room is short, what is kept free beside the `most` bytes that Z may
// take: the blocks that a file system takes beyond the bytes written (on
// ext2 with 1 KiB blocks, an indirect block for every 256, and partial
// blocks), for Z and for one write of the active file beside it, so that Z
// never runs out of room.
constexpr uint64_t kSpareBlocks = 16 * 1024;
uint64_t SpareBeside(uint64_t most) { return most / 64 + kSpareBlocks; }
// The gzip header that Z begins with, before any compressed byte.
constexpr uint64_t kGzipHeader = 10;

// How far a compression has come: the bytes of Z written, of B read, and
// the largest piece of Z written at once.
struct Progress {
  uint64_t written = 0;
  uint64_t read = 0;
  uint64_t piece = 0;
};

// Set by GiveUpCompressing, never cleared.
std::atomic<bool> given_up{false};

// The deflate stream of one member; ends itself on every path.
class Deflater {
 public:
  Deflater() = default;
  ~Deflater() {
    if (ready_) deflateEnd(&zs_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // windowBits 15 + 16 asks zlib for a gzip wrapper instead of zlib's own.
  int Init() {
    const int rc =
        deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    ready_ = rc == Z_OK;
    if (!ready_) return rc;
    // Zero name, comment, extra and time; 255 is "unknown" operating system.
    // zlib keeps a pointer to the header until it is written, hence a member.
    header_ = gz_header{};
    header_.os = 255;
    header_.time = 0;
    return deflateSetHeader(&zs_, &header_);
  }
  z_stream* stream() { return &zs_; }

 private:
  z_stream zs_{};
  gz_header header_{};
  bool ready_ = false;
};

Error ZlibError(const char* op, const std::string& path, int rc) {
  return Error::Make(std::string(op) + ' ' + path + ": zlib error " + std::to_string(rc));
}

// The free bytes of the file system of `fd` for unprivileged use (root's
// reserve is not counted on); UINT64_MAX for a file system that reports no
// size at all.
Error FreeBytes(int fd, const std::string& path, uint64_t* free) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return Error::FromErrno("statvfs", path, errno);
  *free = st.f_blocks == 0 ? UINT64_MAX : static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return Error();
}

// The most that a Z worth making of a B of `size` bytes takes (half of B),
// with its spare.
uint64_t AllThatZMayTake(uint64_t size) { return size / 2 + SpareBeside(size / 2); }

// Room is short for a Z of a B of `size` bytes when `free` holds less than
// an active file of `active_room` bytes and the largest Z worth making
// (half of B) with its spare. Then what Z may take, its spare left beside
// it (0: no room for any Z); nullopt when room is not short.
std::optional<uint64_t> GzipMayTake(uint64_t free, uint64_t active_room, uint64_t size) {
  const uint64_t worth = size / 2;
  if (free >= active_room && free - active_room >= worth + SpareBeside(worth)) return std::nullopt;
  // The most M for which M + SpareBeside(M) fits in `free`.
  return std::min(worth, free > kSpareBlocks ? (free - kSpareBlocks) / 65 * 64 : 0);
}

// What a compression leaves free on the disk for the active file.
class RoomRule {
 public:
  // No rule: the disk is not looked at.
  RoomRule() = default;
  // Room is not short: `active_room` bytes stay free.
  explicit RoomRule(uint64_t active_room) : active_room_(active_room) {}
  // Room is short, `free` bytes free as Z of a B of `size` bytes begins: Z
  // may take `most` bytes, of which the writer keeps free in `kept` (when
  // given) what Z still needs, with its spare; all of them unless `lend`.
  RoomRule(uint64_t size, uint64_t most, uint64_t free, GzipRoom* kept, bool lend)
      : short_(true), lend_(lend), size_(size), most_(most), free_(free), kept_(kept) {}

  // With Z and B as far as `done`: fails when the rule is broken. While room
  // is short, sets the room kept to what Z still needs.
  Error Check(int fd, const std::string& gz, const Progress& done) const {
    if (short_) {
      if (done.written > most_) {
        // Z larger than the largest worth making is no matter of room.
        if (most_ < size_ / 2) RanShort(/*out_of_room=*/false);
        return Error::Make("compress " + gz + ": it would take more than the " +
                           std::to_string(most_) + " bytes that it may while room is short");
      }
      if (kept_ == nullptr) return Error();
      const uint64_t all = most_ - done.written + SpareBeside(most_);
      const uint64_t needed = lend_ ? StillNeeded(done) : all;
      if (needed < all) {
        kept_->Lend(needed);
      } else {
        kept_->Keep(all);
      }
      return Error();
    }
    if (active_room_ == 0) return Error();
    uint64_t free = 0;
    if (Error err = FreeBytes(fd, gz, &free); !err.ok()) return err;
    if (free >= active_room_) return Error();
    return Error::Make("compress " + gz + ": " + std::to_string(free) +
                       " bytes free, fewer than the " + std::to_string(active_room_) +
                       " kept for the active file");
  }

  // Z ran short of room while room is short: it is owed all the room that
  // a Z may take, and the loan in force is called in. Run out of room on a
  // loan, the next Z needs no more than the loan gives back; else it needs
  // more room than this one had.
  void RanShort(bool out_of_room) const {
    if (!short_ || kept_ == nullptr) return;
    kept_->Owe(AllThatZMayTake(size_), out_of_room && kept_->Loan() != 0 ? 0 : free_);
  }

 private:
  // What Z still needs, with its spare. Until Z holds compressed bytes,
  // all it may take: nothing tells yet how far B shrinks. From then on, the
  // rest of B shrinking as what was read of it did, half as much again (a
  // log's later part may shrink less than its first), and twice the largest
  // piece deflate wrote at once (what it holds back, read but not yet
  // written, and the end of the stream).
  uint64_t StillNeeded(const Progress& done) const {
    const uint64_t most = most_ - done.written;
    if (done.written <= kGzipHeader || done.read == 0) return most + SpareBeside(most_);
    const uint64_t rest = size_ > done.read ? size_ - done.read : 0;
    const auto expected =
        static_cast<uint64_t>(static_cast<double>(rest) * static_cast<double>(done.written) /
                              static_cast<double>(done.read));
    const uint64_t still = std::min(most, expected + expected / 2 + 2 * done.piece);
    return still + SpareBeside(done.written + still);
  }

  uint64_t active_room_ = 0;
  bool short_ = false;
  bool lend_ = false;
  uint64_t size_ = 0;
  uint64_t most_ = 0;
  uint64_t free_ = 0;
  GzipRoom* kept_ = nullptr;
};

// Takes each piece of the gzip stream as deflate produces it.
using Sink = std::function<Error(const unsigned char* data, size_t size)>;

// The whole of `in`, from its start, deflated as one gzip member into
// `sink`.
Error Deflate(int in, const std::string& backup, const std::string& gz, const Sink& sink) {
  if (::lseek(in, 0, SEEK_SET) != 0) return Error::FromErrno("seek", backup, errno);
  Deflater deflater;
  if (int rc = deflater.Init(); rc != Z_OK) return ZlibError("deflateInit", gz, rc);
  z_stream* zs = deflater.stream();
  // Left uncleared: clearing would touch every page of them, which costs a
  // small backup more than its compression.
  const std::unique_ptr<unsigned char[]> inbuf(new unsigned char[kReadChunk]);
  const std::unique_ptr<unsigned char[]> outbuf(new unsigned char[kOutChunk]);

  int flush = Z_NO_FLUSH;
  while (flush != Z_FINISH) {
    if (given_up.load(std::memory_order_relaxed)) {
      return Error::Make("compress " + gz + ": given up, the launcher is ending");
    }
    ssize_t n = ::read(in, inbuf.get(), kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", backup, errno);
    }
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs->next_in = inbuf.get();
    zs->avail_in = static_cast<uInt>(n);
    do {
      zs->next_out = outbuf.get();
      zs->avail_out = static_cast<uInt>(kOutChunk);
      const int rc = deflate(zs, flush);
      if (rc == Z_STREAM_ERROR) return ZlibError("deflate", gz, rc);
      const size_t produced = kOutChunk - zs->avail_out;
      if (produced > 0) {
        if (Error err = sink(outbuf.get(), produced); !err.ok()) return err;
      }
    } while (zs->avail_out == 0);
  }
  return Error();
}

// The whole of `in` deflated into `out` as one gzip member, and flushed to
// the disk; given up as soon as `rule` fails.
Error DeflateInto(int in, const std::string& backup, int out, const std::string& gz,
                  const RoomRule& rule) {
  Progress done;
  Error err = Deflate(in, backup, gz, [&](const unsigned char* data, size_t size) {
    int64_t n = 0;
    if (int e = WriteAll(out, reinterpret_cast<const char*>(data), size, &n); e != 0) {
      if (e == ENOSPC || e == EDQUOT) rule.RanShort(/*out_of_room=*/true);
      return Error::FromErrno("write", gz, e);
    }
    done.written += size;
    done.piece = std::max<uint64_t>(done.piece, size);
    // B is read from its start, in order.
    const off_t read = ::lseek(in, 0, SEEK_CUR);
    done.read = read > 0 ? static_cast<uint64_t>(read) : 0;
    return rule.Check(out, gz, done);
  });
  if (!err.ok()) return err;
  // Z keeps B's modification time, when the output in it was written: it
  // tells which of two instants a stamp in a repeated hour stands for.
  struct stat st {};
  if (::fstat(in, &st) == 0) {
    const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ::futimens(out, times);  // without it Z is only less telling
  }
  // Only a complete Z on the disk may take B's place.
  if (::fsync(out) != 0) {
    const int e = errno;
    if (e == ENOSPC || e == EDQUOT) rule.RanShort(/*out_of_room=*/true);
    return Error::FromErrno("fsync", gz, e);
  }
  return Error();
}

// The rule for compressing B of `size` bytes in the file system of `fd`,
// which an active file of up to `active_room` bytes shares, the room for Z
// kept from its writer in `kept`.
//
// With room for a whole active file and a Z of half of B, the active file's
// stays free: Z gives way rather than the active file, and any Z worth
// making fits beside it. With less, the active file may not reach its limit
// beside B, and B kept whole may keep the next file from its own; a
// complete Z gives back B's room less its own, so compressing is then the
// way out, not the danger. It is worth its room only when Z is at most half
// of B. A writer at full speed would fill the disk meanwhile, and with no
// byte free no Z can be made at all; so the writer keeps free what Z may
// still take, from the rotation on (GzipRoomToKeep), then what Z is judged
// still to need as it is written (lending the writer the rest), and its
// writes fail meanwhile. Nothing is allocated ahead, so this holds on file
// systems that cannot.
Error ChooseRule(int fd, const std::string& gz, uint64_t size, uint64_t active_room, GzipRoom* kept,
                 RoomRule* rule) {
  *rule = RoomRule();
  if (active_room == 0) return Error();
  // The room of a loan called in is not back until the writer gave it back
  // (and then asks for housekeeping); till then it stays owed.
  if (kept != nullptr && kept->Called()) {
    kept->Owe(kept->Bytes(), kept->FreeWhenShort());
    return Error::Make("compress " + gz + ": the log has not given back the room lent to it yet");
  }
  uint64_t free = 0;
  if (Error err = FreeBytes(fd, gz, &free); !err.ok()) return err;
  const std::optional<uint64_t> most = GzipMayTake(free, active_room, size);
  if (!most) {
    // Room came back since the rotation kept some: none is needed.
    if (kept != nullptr) kept->Keep(0);
    *rule = RoomRule(active_room);
    return Error();
  }
  // After a gzip ran short, the one after it lends nothing, and is not even
  // begun while no more room is free than when that one began.
  const bool lend = kept == nullptr || kept->MayLend();
  if (*most == 0) {
    if (kept != nullptr) kept->Owe(AllThatZMayTake(size), free);
    return Error::Make("compress " + gz + ": " + std::to_string(free) +
                       " bytes free, too few for any gzip while room is short");
  }
  if (!lend && free <= kept->FreeWhenShort()) {
    kept->Owe(AllThatZMayTake(size), free);
    return Error::Make("compress " + gz + ": " + std::to_string(free) +
                       " bytes free, no more than when a gzip last ran short of room");
  }
  if (kept != nullptr) kept->Keep(*most + SpareBeside(*most));
  *rule = RoomRule(size, *most, free, kept, lend);
  return Error();
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Gives the unnamed file `fd` the name `gz`. Z of an earlier, interrupted run
// (complete, or written before unnamed files were used) gives way.
Error LinkUnnamed(int fd, const std::string& gz) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, gz.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return Error();
    }
    // Without /proc the descriptor itself can be linked (this needs
    // CAP_DAC_READ_SEARCH).
    if (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, gz.c_str(), AT_EMPTY_PATH) == 0) {
      return Error();
    }
    if (errno != EEXIST) break;
    // A directory in the way fails here and stays.
    if (::unlink(gz.c_str()) != 0) break;
  }
  return Error::FromErrno("link", gz, errno);
}

Error CompressNamed(int in, const std::string& backup, const FileIdentity& like,
                    const std::string& gz, const RoomRule& rule) {
  fsops::UniqueFd out;
  bool created = false;
  Error err = CreateInPlaceOf(gz, like, &out, &created);
  if (err.ok()) err = DeflateInto(in, backup, out.get(), gz, rule);
  if (err.ok()) {
    if (int close_err = out.Close(); close_err != 0) err = Error::FromErrno("close", gz, close_err);
  }
  // Z is ours only when we created it; a directory that stood in its way is not.
  if (!err.ok() && created) {
    out.Close();
    ::unlink(gz.c_str());
  }
  return err;
}

// Opens B for reading and looks up its mode bits, owner and size.
Error OpenBackup(const std::string& backup, fsops::UniqueFd* in, FileIdentity* like,
                 uint64_t* size) {
  // A backup is a file the writer renamed, never a link: what a link names
  // (a file outside the log folder, a device) is not the log's to read.
  // O_NONBLOCK keeps a FIFO of a backup's name from stalling housekeeping at
  // the open; it changes nothing for a regular file.
  *in = fsops::UniqueFd(::open(backup.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in->valid()) return Error::FromErrno("open", backup, errno);
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return Error::FromErrno("stat", backup, errno);
  if (!S_ISREG(st.st_mode)) return Error::Make("compress " + backup + ": not a regular file");
  *like = FileIdentity{static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
  *size = static_cast<uint64_t>(st.st_size);
  return Error();
}

// The last step once Z is complete and named: B goes, or on failure Z does.
Error DeleteBackup(fsops::UniqueFd& in, const std::string& backup, const std::string& gz) {
  in.Close();  // a read-only descriptor: nothing of B can be lost at its close
  if (::unlink(backup.c_str()) != 0) {
    const int err = errno;
    ::unlink(gz.c_str());
    return Error::FromErrno("unlink", backup, err);
  }
  return Error();
}

// The way of an unnamed file: Z, open as `out`, is filled and flushed, and
// only then linked under its name. On failure the unnamed file vanishes, and
// its space is free again, as its descriptor is closed on the way out.
Error CompressUnnamed(fsops::UniqueFd& in, const std::string& backup, const FileIdentity& like,
                      fsops::UniqueFd& out, const std::string& gz, const RoomRule& rule) {
  Error err = GiveOwner(out.get(), gz, like);
  if (err.ok()) err = DeflateInto(in.get(), backup, out.get(), gz, rule);
  if (err.ok()) err = LinkUnnamed(out.get(), gz);
  if (!err.ok()) return err;
  if (int close_err = out.Close(); close_err != 0) {
    ::unlink(gz.c_str());
    return Error::FromErrno("close", gz, close_err);
  }
  return DeleteBackup(in, backup, gz);
}

}  // namespace

// Z is given its name in the first of three ways that B's directory allows:
//  1. an unnamed file (O_TMPFILE) linked in through /proc/self/fd once it is
//     complete: Z appears whole or not at all, and the link needs no
//     privilege. The usual way.
//  2. the same, linked by its descriptor (AT_EMPTY_PATH) where /proc is not
//     mounted (a bare chroot, a sandbox without it). This needs
//     CAP_DAC_READ_SEARCH; without it the link fails, and so does the
//     compression, leaving B as it is.
//  3. Z created under its name from the start, where the file system has no
//     unnamed files at all: the one way there, at the price of a partial Z
//     after a kill.
Error CompressBackup(const std::string& backup, uint64_t active_room, GzipRoom* kept, Env& env) {
  // What the writer keeps free for Z is free again once Z is made or given
  // up, unless Z ran short of room: then it stays owed to the next try.
  struct Release {
    GzipRoom* kept;
    ~Release() {
      if (kept != nullptr) kept->Release();
    }
  } release{kept};
  const std::string gz = backup + ".gz";
  fsops::UniqueFd in;
  FileIdentity like;
  uint64_t size = 0;
  if (Error err = OpenBackup(backup, &in, &like, &size); !err.ok()) return err;
  RoomRule rule;
  if (Error err = ChooseRule(in.get(), gz, size, active_room, kept, &rule); !err.ok()) return err;
  if (Error err = rule.Check(in.get(), gz, Progress()); !err.ok()) return err;
  fsops::UniqueFd out(env.OpenUnnamed(DirOf(backup), like.mode));
  if (out.valid()) return CompressUnnamed(in, backup, like, out, gz, rule);
  // Any failure of the unnamed file is answered by the named way, which
  // reports the file system's real objection if there is one.
  if (Error err = CompressNamed(in.get(), backup, like, gz, rule); !err.ok()) return err;
  return DeleteBackup(in, backup, gz);
}

uint64_t GzipRoomToKeep(const std::string& dir, uint64_t size, uint64_t active_room) {
  if (active_room == 0) return 0;
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0 || vfs.f_blocks == 0) return 0;
  const std::optional<uint64_t> most =
      GzipMayTake(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize, active_room, size);
  return most && *most > 0 ? *most + SpareBeside(*most) : 0;
}

void GiveUpCompressing() { given_up.store(true); }

bool CompressingGivenUp() { return given_up.load(); }

}  // namespace kelto::shell_log
