// How the body of a request is delimited, judged from its header, and the
// reading of a chunked body whose bytes are dropped.
//
// A request whose framing a proxy in front of the server might read
// otherwise than the server does is refused and its connection closed, so
// that bytes the server takes for a body are never read as a request, nor
// the other way round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelto {

// What the Transfer-Encoding of a request allows.
enum class TransferCodingVerdict {
  kNone,            // no Transfer-Encoding field
  kChunked,         // exactly one coding, "chunked": the body is chunked
  kBad,             // 400, then close: the body's end cannot be told
  kNotImplemented,  // 501, then close: a coding before the final chunked
};

// Judges the codings of every Transfer-Encoding field of a request, joined
// with ", " in the order they came (`values`; `fields` how many fields
// there were). Empty list elements are skipped; no coding at all, a final
// coding that is not "chunked", "chunked" more than once or with
// parameters, or a coding that is not a token is kBad. A chunked body under
// other codings is kNotImplemented. Coding names are case-insensitive.
TransferCodingVerdict JudgeTransferCoding(std::string_view values, size_t fields);

// Reads a chunked body (chunks, the last chunk and the trailer section) and
// drops it. Every line must end in CR LF; a bare CR or LF, a chunk size that
// is not hexadecimal or does not fit in 64 bits, chunk data not followed by
// CR LF, or a malformed
// trailer field is kBad at once, so that nothing waits for a line end that
// a conforming client would have sent already.
class ChunkedBodyReader {
 public:
  enum class Status {
    kNeedMore,  // everything given has been used; more is needed
    kDone,      // the body has ended; what follows belongs to the next request
    kBad,       // malformed: 400, then close
    kTooLarge,  // the chunk data exceeds the body limit
  };

  // `body_limit`: the most chunk data accepted; `trailer_limit`: the most
  // bytes of the trailer section.
  ChunkedBodyReader(uint64_t body_limit, size_t trailer_limit)
      : body_left_(body_limit), trailer_left_(trailer_limit) {}

  // Takes what it can of `data`: sets `*used` to the bytes it has read (the
  // caller drops them) and says how the body stands. A line cut by the end of
  // `data` is left unread until more comes: call again with it and more.
  Status Read(std::string_view data, size_t* used);

 private:
  enum class State { kSizeLine, kData, kDataEnd, kTrailer, kDone };

  // Reads the line at the start of `rest` when it is whole (adding its
  // size to *used); kNeedMore also when it is not whole yet.
  Status ReadLine(std::string_view rest, size_t* used);
  Status ReadSizeLine(std::string_view line);
  Status ReadTrailerLine(std::string_view line);

  State state_ = State::kSizeLine;
  uint64_t chunk_left_ = 0;
  uint64_t body_left_;
  size_t trailer_left_;
};

}  // namespace kelto
