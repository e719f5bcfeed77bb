#include "docker_ops/output_text.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "docker_ops/output_scan.h"
#include "util/utf8.h"

namespace nimbrel::docker_ops {

const OutputScanner& fastest_scanner() {
  static const OutputScanner& chosen = [&]() -> const OutputScanner& {
    const OutputScanner* avx2 = avx2_scanner();
    return avx2 != nullptr ? *avx2 : portable_scanner();
  }();
  return chosen;
}

namespace {

using output_bytes::kReplacement;
using output_bytes::put;
using output_bytes::put_escape;

// Where append writes before the text joins the pieces: one copy per read
// into memory kept for the next, instead of many small appends to pieces.
// Runs are looked for in windows of kWindow bytes, and what was written goes
// to the pieces once it passes kWindow, so the scratch never needs more than
// twice that and the blocks' overrun: a special byte writes at most a control
// character's six-byte escape, the sequence pending from a read at most
// four, and the blocks stop within kBlocksOverrun past kWindow.
constexpr std::size_t kWindow = 64 * 1024;
constexpr std::size_t kScratch = 2 * kWindow + kBlocksOverrun + 64;

char* scratch() {
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kScratch);
  return buffer.get();
}

// Pieces start small, for the many short outputs, and grow to this.
constexpr std::size_t kFirstPiece = 256;
constexpr std::size_t kLargestPiece = 1024 * 1024;

}  // namespace

void TextPieces::append(const char* data, std::size_t size) {
  size_ += size;
  while (size > 0) {
    if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
      const std::size_t capacity =
          pieces_.empty() ? std::max(kFirstPiece, size)
                          : std::clamp(2 * pieces_.back().capacity(), size, kLargestPiece);
      pieces_.emplace_back().reserve(capacity);
    }
    std::string& piece = pieces_.back();
    const std::size_t taken = std::min(size, piece.capacity() - piece.size());
    piece.append(data, taken);
    data += taken;
    size -= taken;
  }
}

std::string TextPieces::joined() const {
  std::string text;
  text.reserve(size_);
  for (const auto& piece : pieces_) text += piece;
  return text;
}

std::vector<std::string> TextPieces::take_pieces() {
  size_ = 0;
  return std::move(pieces_);
}

OutputText::OutputText(OutputScan scan)
    : scanner_(scan == OutputScan::kFastest ? &fastest_scanner() : &portable_scanner()) {}

void OutputText::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (after_cr_) {
    after_cr_ = false;
    if (bytes[0] == '\n') bytes.remove_prefix(1);
  }
  char* const start = scratch();
  char* out = start;
  auto pass_full_scratch = [&] {
    if (static_cast<std::size_t>(out - start) > kWindow) {
      escaped_.append(start, static_cast<std::size_t>(out - start));
      out = start;
    }
  };
  if (pending_size_ > 0 && !bytes.empty()) bytes.remove_prefix(complete_pending(bytes, out));
  while (!bytes.empty()) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    bytes.remove_prefix(scanner_->decode_blocks(data, bytes.size(), out, start + kWindow));
    pass_full_scratch();
    if (bytes.empty()) break;
    // What the blocks leave (the last bytes, all of them for the portable
    // scan) goes one run and one special byte at a time. A run cut short by
    // the window's end goes on in the next turn; a sequence cut by it is
    // read whole by write_special, which sees it all.
    const std::size_t window = std::min(bytes.size(), kWindow);
    const std::size_t run =
        scanner_->copy_run(reinterpret_cast<const unsigned char*>(bytes.data()), window, out);
    out += run;
    bytes.remove_prefix(run);
    if (!bytes.empty() && run < kWindow) bytes.remove_prefix(write_special(bytes, out));
    pass_full_scratch();
  }
  escaped_.append(start, static_cast<std::size_t>(out - start));
}

std::size_t OutputText::complete_pending(std::string_view bytes, char*& out) {
  // The pending bytes joined with as many new ones as the sequence can
  // still use, then read as if they had come together.
  char joined[4];
  const std::size_t held = pending_size_;
  std::memcpy(joined, pending_, held);
  const std::size_t taken = std::min(bytes.size(), sizeof joined - held);
  std::memcpy(joined + held, bytes.data(), taken);
  pending_size_ = 0;
  // The pending bytes begin a valid sequence, so whatever is read covers
  // them all.
  return write_sequence(std::string_view(joined, held + taken), out) - held;
}

std::size_t OutputText::write_special(std::string_view bytes, char*& out) {
  const auto c = static_cast<unsigned char>(bytes[0]);
  if (c >= 0x80) return write_sequence(bytes, out);
  if (c == '\r') {
    out = put(out, "\\n");
    if (bytes.size() == 1) {
      after_cr_ = true;
      return 1;
    }
    return bytes[1] == '\n' ? 2 : 1;
  }
  out = put_escape(out, c);
  return 1;
}

std::size_t OutputText::write_sequence(std::string_view bytes, char*& out) {
  const utf8::Sequence sequence = utf8::first_sequence(bytes);
  switch (sequence.kind) {
    case utf8::Sequence::Kind::kValid:
      out = put(out, bytes.substr(0, sequence.length));
      break;
    case utf8::Sequence::Kind::kIncomplete:
      std::memcpy(pending_, bytes.data(), sequence.length);
      pending_size_ = sequence.length;
      break;
    case utf8::Sequence::Kind::kInvalid:
      out = put(out, kReplacement);
      break;
  }
  return sequence.length;
}

void OutputText::finish() {
  if (pending_size_ > 0) {
    // What is left is one maximal subpart cut off by the end of the stream.
    escaped_.append(kReplacement);
    pending_size_ = 0;
  }
  after_cr_ = false;
}

}  // namespace nimbrel::docker_ops
