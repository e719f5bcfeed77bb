#pragma once
// Turns the bytes docker writes on one stream into the text of a reply, in one
// pass and in pieces as they arrive: CR LF and lone CR become LF, each invalid
// UTF-8 sequence becomes U+FFFD, and the result is kept already escaped as the
// inside of a JSON string, so writing the reply copies it once and scans it
// never again.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::docker_ops {

// Text kept in pieces that are never reallocated once made: growing never
// copies what is already there (so a large output costs its own size, not
// twice that, at its peak), and the pieces go to the socket as they are.
class TextPieces {
 public:
  void append(const char* data, std::size_t size);
  void append(std::string_view text) { append(text.data(), text.size()); }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // All pieces as one string (for tests and small texts).
  std::string joined() const;
  // The pieces in order; leaves this empty.
  std::vector<std::string> take_pieces();

 private:
  std::vector<std::string> pieces_;
  std::size_t size_ = 0;
};

struct OutputScanner;

// How the decoder looks for what it must change: kFastest uses AVX2 where
// the CPU has it (decided once, at the first use), kPortable the way every
// CPU can. Both give the same text (the fuzz target output_scans compares
// them).
enum class OutputScan { kFastest, kPortable };

class OutputText {
 public:
  explicit OutputText(OutputScan scan = OutputScan::kFastest);

  // Appends the decoded form of `bytes`. A CR LF pair or a UTF-8 sequence that
  // is split between two calls is handled as if it had come in one piece.
  void append(std::string_view bytes);

  // Ends the stream: a UTF-8 sequence left incomplete becomes U+FFFD. Call
  // once, after the last append and before reading the results.
  void finish();

  // True when the stream produced no text at all.
  bool empty() const { return escaped_.empty(); }

  // The decoded text escaped for the inside of a JSON string (no surrounding
  // quotes): `"` and `\` and every control character below U+0020 are
  // escaped; everything else, including DEL and non-ASCII letters, is copied
  // as UTF-8. Always valid UTF-8.
  std::string json_escaped() const { return escaped_.joined(); }
  // The same as pieces whose concatenation is the escaped text.
  std::vector<std::string> take_json_pieces() { return escaped_.take_pieces(); }

 private:
  // The steps of append. Each writes what starts `bytes` at `out`, moves
  // `out` past it, and returns how many of the bytes it used.
  // REQUIRES: !bytes.empty(), and room at `out` for six bytes per byte used
  //  - the sequence left incomplete by the previous append, completed or
  //    replaced with the help of `bytes`;
  std::size_t complete_pending(std::string_view bytes, char*& out);
  //  - one byte that ends a run of bytes copied as they are: an escape, CR
  //    (with the LF of a pair), or the sequence at a byte that is not plain
  //    ASCII;
  std::size_t write_special(std::string_view bytes, char*& out);
  //  - that sequence: copied when well-formed, U+FFFD for its maximal
  //    subpart when invalid, kept in pending_ when the end cuts it short.
  std::size_t write_sequence(std::string_view bytes, char*& out);

  const OutputScanner* scanner_;
  TextPieces escaped_;
  // Bytes of a UTF-8 sequence that the previous append left incomplete.
  char pending_[4] = {};
  std::size_t pending_size_ = 0;
  // The previous append ended in CR, already written as LF: an LF that starts
  // the next append belongs to that pair and is dropped.
  bool after_cr_ = false;
};

}  // namespace nimbrel::docker_ops
