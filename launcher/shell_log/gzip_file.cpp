#include "launcher/shell_log/gzip_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "launcher/shell_log/file_ops.h"

namespace kelto::shell_log {

namespace {

// What is read from B at a time. Z grows by about this much at most between
// two looks at the free space, so it is small against any size limit.
constexpr size_t kReadChunk = 32 * 1024;
// What deflate may produce at a time.
constexpr size_t kOutChunk = 128 * 1024;
// While room is short, what a compression leaves free beside the rest of Z:
// a few of the largest writes the active file gets (32 KiB each), so that
// the compression gives way before the active file's writes fail.
constexpr uint64_t kSpareRoom = 128 * 1024;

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

// What a compression leaves free on the disk for the active file.
class RoomRule {
 public:
  // No rule: the disk is not looked at.
  RoomRule() = default;
  // At least `keep_free` bytes stay free, plus what is still to be written of
  // a Z of `need` bytes.
  RoomRule(uint64_t keep_free, uint64_t need) : keep_free_(keep_free), need_(need) {}

  // Fails when the file system of `fd` has fewer bytes free than the rule
  // keeps, with `written` bytes of Z written so far.
  Error Check(int fd, const std::string& gz, uint64_t written) const {
    if (keep_free_ == 0) return Error();
    uint64_t free = 0;
    if (Error err = FreeBytes(fd, gz, &free); !err.ok()) return err;
    const uint64_t rest = need_ > written ? need_ - written : 0;
    if (free >= keep_free_ && free - keep_free_ >= rest) return Error();
    if (need_ == 0) {
      return Error::Make("compress " + gz + ": " + std::to_string(free) +
                         " bytes free, fewer than the " + std::to_string(keep_free_) +
                         " kept for the active file");
    }
    return Error::Make("compress " + gz + ": " + std::to_string(free) +
                       " bytes free, fewer than the " + std::to_string(rest) +
                       " still to be written and the " + std::to_string(keep_free_) +
                       " kept for the active file");
  }

  // The free bytes of the file system of `fd` for unprivileged use (root's
  // reserve is not counted on); UINT64_MAX for a file system that reports
  // no size at all.
  static Error FreeBytes(int fd, const std::string& path, uint64_t* free) {
    struct statvfs st {};
    if (::fstatvfs(fd, &st) != 0) return Error::FromErrno("statvfs", path, errno);
    *free = st.f_blocks == 0 ? UINT64_MAX : static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    return Error();
  }

 private:
  uint64_t keep_free_ = 0;
  uint64_t need_ = 0;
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
  uint64_t written = 0;
  Error err = Deflate(in, backup, gz, [&](const unsigned char* data, size_t size) {
    int64_t done = 0;
    if (int e = WriteAll(out, reinterpret_cast<const char*>(data), size, &done); e != 0) {
      return Error::FromErrno("write", gz, e);
    }
    written += size;
    return rule.Check(out, gz, written);
  });
  if (!err.ok()) return err;
  // Room claimed ahead for Z and not filled (none, as deflate gives the
  // same bytes each time) must not end it with zeros.
  if (::ftruncate(out, static_cast<off_t>(written)) != 0) {
    return Error::FromErrno("truncate", gz, errno);
  }
  // Z keeps B's modification time, when the output in it was written: it
  // tells which of two instants a stamp in a repeated hour stands for.
  struct stat st {};
  if (::fstat(in, &st) == 0) {
    const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    ::futimens(out, times);  // without it Z is only less telling
  }
  // Only a complete Z on the disk may take B's place.
  if (::fsync(out) != 0) return Error::FromErrno("fsync", gz, errno);
  return Error();
}

// The size of Z, learnt by deflating B without writing anything; fails as
// soon as it passes `most`.
Error MeasureGzip(int in, const std::string& backup, const std::string& gz, uint64_t most,
                  uint64_t* need) {
  *need = 0;
  return Deflate(in, backup, gz, [&](const unsigned char*, size_t size) {
    *need += size;
    if (*need <= most) return Error();
    return Error::Make("compress " + gz + ": it would take more than the " + std::to_string(most) +
                       " bytes that it may while room is short");
  });
}

// Allocates ahead in `out` the room claimed for Z of a B of `size` bytes on
// a disk with `free` bytes free; what it claimed (0: nothing, as on a file
// system that cannot allocate ahead).
uint64_t Claim(int out, uint64_t size, uint64_t free) {
  const uint64_t beyond_spare = free > kSpareRoom ? free - kSpareRoom : 0;
  const uint64_t claim = std::min(size / 2, beyond_spare / 2);
  if (claim == 0 || ::fallocate(out, 0, 0, static_cast<off_t>(claim)) != 0) return 0;
  return claim;
}

// The rule for compressing B of `size` bytes into `out` (-1 when Z is to be
// made under its name) in the file system of `fd`, which an active file of up
// to `active_room` bytes shares.
//
// With room for a whole active file free, it stays free: Z gives way rather
// than the active file. With less, the active file cannot reach its limit
// whatever is done, unless room comes back; a complete Z gives back B's
// room less its own, so compressing is then the way out, not the danger.
// It is worth its room only when Z is at most half of B, and it must not
// take the active file's last bytes either. Z's size is learnt first (B
// deflated without writing). A writer at full speed would fill the disk
// meanwhile, and with no byte free no Z can be made at all; so the unnamed
// Z claims its room first: half of what is free beyond kSpareRoom, at most
// half of B. Once Z's size is known the claim is cut to it, or widened if
// the disk still allows, and Z is written into room it holds. Without a
// claim (no unnamed file, a file system that cannot allocate ahead) Z is
// written only while the rest of it fits beside kSpareRoom.
Error ChooseRule(int fd, int out, uint64_t claimed, const std::string& backup,
                 const std::string& gz, uint64_t size, uint64_t active_room, RoomRule* rule) {
  *rule = RoomRule();
  uint64_t free = 0;
  if (active_room > 0) {
    if (Error err = RoomRule::FreeBytes(fd, gz, &free); !err.ok()) return err;
  }
  if (active_room == 0 || free >= active_room) {
    // Room came back since it was claimed: the claim is not needed.
    if (claimed > 0 && ::ftruncate(out, 0) != 0) return Error::FromErrno("truncate", gz, errno);
    if (active_room > 0) *rule = RoomRule(active_room, 0);
    return Error();
  }
  const uint64_t beyond_spare = free > kSpareRoom ? free - kSpareRoom : 0;
  // What is claimed counts as taken; Z may have it too.
  const uint64_t most = std::min(size / 2, beyond_spare + claimed);
  if (claimed == 0 && out >= 0) claimed = Claim(out, size, free);
  uint64_t need = 0;
  Error err = MeasureGzip(fd, backup, gz, most, &need);
  if (claimed > 0) {
    const bool held =
        err.ok() && (need <= claimed || ::fallocate(out, 0, 0, static_cast<off_t>(need)) == 0);
    // The room beyond Z goes back to the active file at once.
    if (::ftruncate(out, static_cast<off_t>(held ? need : 0)) != 0) {
      return Error::FromErrno("truncate", gz, errno);
    }
    if (held) return Error();  // no rule: Z's room is held
  }
  if (!err.ok()) return err;
  *rule = RoomRule(kSpareRoom, need);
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
  UniqueFd out;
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
Error OpenBackup(const std::string& backup, UniqueFd* in, FileIdentity* like, uint64_t* size) {
  // A backup is a file the writer renamed, never a link: what a link names
  // (a file outside the log folder, a device) is not the log's to read.
  // O_NONBLOCK keeps a FIFO of a backup's name from stalling housekeeping at
  // the open; it changes nothing for a regular file.
  *in = UniqueFd(::open(backup.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in->valid()) return Error::FromErrno("open", backup, errno);
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return Error::FromErrno("stat", backup, errno);
  if (!S_ISREG(st.st_mode)) return Error::Make("compress " + backup + ": not a regular file");
  *like = FileIdentity{static_cast<mode_t>(st.st_mode & 07777), st.st_uid, st.st_gid};
  *size = static_cast<uint64_t>(st.st_size);
  return Error();
}

// The last step once Z is complete and named: B goes, or on failure Z does.
Error DeleteBackup(UniqueFd& in, const std::string& backup, const std::string& gz) {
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
Error CompressUnnamed(UniqueFd& in, const std::string& backup, const FileIdentity& like,
                      UniqueFd& out, const std::string& gz, const RoomRule& rule) {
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
//     after a kill. `unnamed_first` false goes this way at once.
Error Compress(const std::string& backup, uint64_t active_room, bool unnamed_first,
               std::optional<GzipClaim> claim) {
  const std::string gz = backup + ".gz";
  UniqueFd in;
  FileIdentity like;
  uint64_t size = 0;
  if (Error err = OpenBackup(backup, &in, &like, &size); !err.ok()) return err;
  // Made first, so that while room is short it can claim Z's room before
  // anything else is done.
  UniqueFd out;
  uint64_t claimed = 0;
  if (claim && claim->file.valid()) {
    out = std::move(claim->file);
    claimed = claim->bytes;
  } else if (unnamed_first) {
    out = UniqueFd(::open(DirOf(backup).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, like.mode));
    // Any failure of the unnamed file is answered by the named way, which
    // reports the file system's real objection if there is one.
  }
  RoomRule rule;
  if (Error err = ChooseRule(in.get(), out.get(), claimed, backup, gz, size, active_room, &rule);
      !err.ok()) {
    return err;
  }
  if (Error err = rule.Check(in.get(), gz, 0); !err.ok()) return err;
  if (out.valid()) return CompressUnnamed(in, backup, like, out, gz, rule);
  if (Error err = CompressNamed(in.get(), backup, like, gz, rule); !err.ok()) return err;
  return DeleteBackup(in, backup, gz);
}

}  // namespace

std::optional<GzipClaim> ClaimGzipRoom(const std::string& backup, uint64_t active_room) {
  if (active_room == 0) return std::nullopt;
  struct statvfs vfs {};
  if (::statvfs(DirOf(backup).c_str(), &vfs) != 0 || vfs.f_blocks == 0) return std::nullopt;
  const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  if (free >= active_room) return std::nullopt;
  UniqueFd in;
  FileIdentity like;
  uint64_t size = 0;
  if (!OpenBackup(backup, &in, &like, &size).ok()) return std::nullopt;
  GzipClaim claim{
      backup, UniqueFd(::open(DirOf(backup).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, like.mode)),
      0};
  if (!claim.file.valid()) return std::nullopt;
  claim.bytes = Claim(claim.file.get(), size, free);
  if (claim.bytes == 0) return std::nullopt;
  return claim;
}

Error CompressBackup(const std::string& backup, uint64_t active_room,
                     std::optional<GzipClaim> claim) {
  return Compress(backup, active_room, /*unnamed_first=*/true, std::move(claim));
}

Error CompressBackupNamed(const std::string& backup, uint64_t active_room) {
  return Compress(backup, active_room, /*unnamed_first=*/false, std::nullopt);
}

}  // namespace kelto::shell_log
