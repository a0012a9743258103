// The room that the writer of an active file leaves free on its disk for the
// gzip of a backup being made while room is short.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelto::shell_log {

// The writer leaves Bytes() free beside its writes, which fail for lack of
// room meanwhile, so that a service writing at full speed cannot take the
// room the gzip needs first. Nothing is allocated ahead, so this works on
// every file system.
//
// Until the gzip's first compressed bytes tell how far the backup shrinks,
// all that the gzip may take is kept (Keep); from then on only what the gzip
// is judged still to need, and the rest is lent to the writer (Lend). A gzip
// that runs short of room all the same (Owe) is owed its room: all it may
// take stays kept until a housekeeping run ends with no gzip short of room,
// and the next run lends nothing. A loan in force is then called in: the
// writer cuts what it wrote on it from the active file and gives it back
// (Repaid), and the gzip waits for that. The writer wrote nothing but the
// loan since it began, so giving it back frees what was free then, which
// all the gzip may take fitted in: a misjudged gzip costs one more try,
// never the log.
//
// The housekeeping run alone keeps, lends, owes and releases room, except
// that the writer keeps some at a rotation; the writer reads, and gives
// loans back. Thread-safe.
class GzipRoom {
 public:
  uint64_t Bytes() const { return bytes_.load(); }
  // Keeps `bytes`, all that the gzip may still take. A loan in force stays
  // in force: what was written on it is not given back by keeping more.
  void Keep(uint64_t bytes) { Set(bytes); }
  // Keeps `bytes`, less than the gzip may take, lending the writer the rest:
  // a loan begins unless one is in force.
  void Lend(uint64_t bytes);
  // Keeps `bytes` unless some room is kept already (from the writer, at a
  // rotation, before housekeeping begins).
  void KeepIfNone(uint64_t bytes);

  // For a run, as it begins; then whether it may lend (no gzip of the run
  // before ran short of room).
  void BeginRun() { may_lend_.store(!owed_.exchange(false)); }
  bool MayLend() const { return may_lend_.load(); }
  // A gzip ran short of room, with `free` bytes free when it began: keeps at
  // least `bytes` until a run ends with none short (whatever another gzip
  // of the run keeps), and calls in the loan in force.
  void Owe(uint64_t bytes, uint64_t free);
  // Whether a gzip of this run ran short; the free bytes when the last that
  // ran short began (a gzip begun with no more free would run short again).
  bool Owed() const { return owed_.load(); }
  uint64_t FreeWhenShort() const { return free_when_short_.load(); }
  // Whether the loan called in has not been given back yet.
  bool Called() const { return called_.load() != 0; }
  // Keeps none and ends the loan, unless a gzip of this run ran short of
  // room. Whether some was kept.
  bool Release();

  // For the writer: the loan in force or called in (0: none). Read after
  // Bytes(), so that a write that saw the lent room also sees its loan.
  uint64_t Loan() const;
  // For the writer: the loan called in (0: none), and that it gave it back.
  uint64_t CalledLoan() const { return called_.load(); }
  void Repaid(uint64_t loan);
  // For the writer: whether less is kept than when it last asked, so that
  // writes failing for the room kept are tried again at once.
  bool TakeLowered() { return lowered_.exchange(false); }

 private:
  void Set(uint64_t bytes);

  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> lowered_{false};
  std::atomic<uint64_t> loan_{0};    // the loan in force
  std::atomic<uint64_t> called_{0};  // the loan called in, not given back yet
  std::atomic<uint64_t> loans_{0};   // loans so far: the last one's number
  std::atomic<bool> owed_{false};    // a gzip of this run ran short
  std::atomic<uint64_t> owed_bytes_{0};
  std::atomic<bool> may_lend_{true};
  std::atomic<uint64_t> free_when_short_{0};
};

}  // namespace kelto::shell_log
