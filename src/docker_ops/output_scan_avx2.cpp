// The scan with AVX2: 32 and 64 bytes at a time, on x86-64 CPUs that have it.
//
// Well-formed UTF-8 is recognised with three table lookups per byte, by the
// high and low nibble of a byte and the high nibble of the one after it:
// together they give every error a pair of bytes can show; a third or fourth
// byte must be a continuation, which a pair cannot see, and is checked apart.
// Blocks of well-formed text are copied whole, with what they stop at
// written in place. Blocks that are not well-formed are decoded byte by byte
// from what the vectors worked out for every byte at once: copied, replaced
// by U+FFFD, dropped (the later bytes of an invalid sequence, the LF of a
// CR LF pair) or escaped, each written by one lookup in a table of what it
// becomes, with no branch that random bytes would make unpredictable.

#include "docker_ops/output_scan.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "util/utf8.h"

namespace nimbrel::docker_ops {
namespace {

using output_bytes::kDropped;
using output_bytes::kPieces;
using output_bytes::kReplaced;
using output_bytes::kWritten;

#define NIMBREL_AVX2 __attribute__((target("avx2")))

NIMBREL_AVX2 inline __m256i table(std::uint8_t t0, std::uint8_t t1, std::uint8_t t2, std::uint8_t t3,
                                  std::uint8_t t4, std::uint8_t t5, std::uint8_t t6, std::uint8_t t7,
                                  std::uint8_t t8, std::uint8_t t9, std::uint8_t t10,
                                  std::uint8_t t11, std::uint8_t t12, std::uint8_t t13,
                                  std::uint8_t t14, std::uint8_t t15) {
  return _mm256_setr_epi8(
      static_cast<char>(t0), static_cast<char>(t1), static_cast<char>(t2), static_cast<char>(t3),
      static_cast<char>(t4), static_cast<char>(t5), static_cast<char>(t6), static_cast<char>(t7),
      static_cast<char>(t8), static_cast<char>(t9), static_cast<char>(t10), static_cast<char>(t11),
      static_cast<char>(t12), static_cast<char>(t13), static_cast<char>(t14), static_cast<char>(t15),
      static_cast<char>(t0), static_cast<char>(t1), static_cast<char>(t2), static_cast<char>(t3),
      static_cast<char>(t4), static_cast<char>(t5), static_cast<char>(t6), static_cast<char>(t7),
      static_cast<char>(t8), static_cast<char>(t9), static_cast<char>(t10), static_cast<char>(t11),
      static_cast<char>(t12), static_cast<char>(t13), static_cast<char>(t14), static_cast<char>(t15));
}

// The errors a pair of bytes can show, one bit each.
constexpr std::uint8_t kTooShort = 1 << 0;   // a lead not followed by a continuation
constexpr std::uint8_t kTooLong = 1 << 1;    // ASCII followed by a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;   // F4 90.., F5..FF
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;  // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;   // two continuations (fine as third or fourth byte)
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

// `input` shifted by `n` bytes, the first `n` taken from the end of `prev`.
template <int n>
NIMBREL_AVX2 inline __m256i previous(__m256i input, __m256i prev) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - n);
}

NIMBREL_AVX2 inline __m256i high_nibbles(__m256i bytes) {
  return _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0F));
}

// Non-zero where the pair of `first` and the byte after it, `second`, is not
// how well-formed UTF-8 goes on.
NIMBREL_AVX2 inline __m256i pair_errors(__m256i first, __m256i second) {
  const __m256i byte_1_high = _mm256_shuffle_epi8(
      table(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
            kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
            kTooShort | kOverlong3 | kSurrogate,
            kTooShort | kTooLarge | kTooLarge1000 | kOverlong4),
      high_nibbles(first));
  const __m256i byte_1_low = _mm256_shuffle_epi8(
      table(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
            kCarry | kTooLarge, kCarry | kTooLarge | kTooLarge1000,
            kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
            kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
            kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
            kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
            kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000),
      _mm256_and_si256(first, _mm256_set1_epi8(0x0F)));
  constexpr std::uint8_t kContinuation = kTooLong | kOverlong2 | kTwoConts;
  const __m256i byte_2_high = _mm256_shuffle_epi8(
      table(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
            kTooShort, kContinuation | kOverlong3 | kTooLarge1000 | kOverlong4,
            kContinuation | kOverlong3 | kTooLarge, kContinuation | kSurrogate | kTooLarge,
            kContinuation | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort, kTooShort),
      high_nibbles(second));
  return _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
}

// Non-zero where `input`, after `prev`, is not well-formed UTF-8 (a
// sequence cut off by the block's end is not an error yet).
NIMBREL_AVX2 inline __m256i utf8_errors(__m256i input, __m256i prev) {
  const __m256i errors = pair_errors(previous<1>(input, prev), input);
  // A third byte (two after E0..FF) or fourth (three after F0..FF) must be
  // a continuation; the pair check marks those as two continuations.
  const __m256i third = _mm256_subs_epu8(previous<2>(input, prev), _mm256_set1_epi8(0xE0 - 0x80));
  const __m256i fourth = _mm256_subs_epu8(previous<3>(input, prev), _mm256_set1_epi8(0xF0 - 0x80));
  const __m256i must_continue =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must_continue, errors);
}

// Bit i set where byte i ends a run when it is ASCII: below 0x20, `"`, `\`.
NIMBREL_AVX2 inline __m256i stop_bytes(__m256i input) {
  const __m256i control = _mm256_cmpeq_epi8(_mm256_max_epu8(input, _mm256_set1_epi8(0x1F)),
                                            _mm256_set1_epi8(0x1F));
  const __m256i quote = _mm256_cmpeq_epi8(input, _mm256_set1_epi8('"'));
  const __m256i backslash = _mm256_cmpeq_epi8(input, _mm256_set1_epi8('\\'));
  return _mm256_or_si256(control, _mm256_or_si256(quote, backslash));
}

NIMBREL_AVX2 inline std::uint32_t stops(__m256i input) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(stop_bytes(input)));
}

// How many of the block's last bytes begin a sequence it cuts off (0-3).
inline std::size_t cut_off_tail(const unsigned char* end) {
  if (end[-1] >= 0xC0) return 1;
  if (end[-2] >= 0xE0) return 2;
  if (end[-3] >= 0xF0) return 3;
  return 0;
}

// Copies the run to `out` as it goes (a block is stored before it is known
// how much of it belongs to the run: what lies past the run is written over
// later). Where a block holds something to stop at, the exact spot is left
// to the portable scan, from the last point known to lie between sequences:
// so the two answers are the same by construction, and the portable scan
// never reads more than a block and a sequence.
NIMBREL_AVX2 std::size_t copy_run(const unsigned char* data, std::size_t size, char* out) {
  constexpr std::size_t kBlock = 32;
  std::size_t i = 0;
  std::size_t settled = 0;  // everything before it is copied through; a sequence starts there
  bool cut_off = false;     // the previous block ended inside a sequence
  __m256i prev = _mm256_setzero_si256();
  while (i + kBlock <= size) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), input);
    const std::uint32_t stop = stops(input);
    const bool ascii = _mm256_movemask_epi8(input) == 0;
    bool valid = ascii && !cut_off;
    if (!valid) {
      const __m256i errors = utf8_errors(input, prev);
      valid = _mm256_testz_si256(errors, errors) != 0;
    }
    if (stop != 0) {
      // Valid up to the stop, which no sequence can reach into.
      if (valid) return i + static_cast<std::size_t>(__builtin_ctz(stop));
      break;
    }
    if (!valid) break;
    const std::size_t tail = cut_off_tail(data + i + kBlock);
    cut_off = tail > 0;
    i += kBlock;
    settled = i - tail;
    prev = input;
  }
  const std::size_t rest = portable_run_length(data + settled, size - settled);
  std::memcpy(out + settled, data + settled, rest);
  return settled + rest;
}

// Copies 64 bytes, however many of them are wanted.
NIMBREL_AVX2 inline void copy64(char* to, const unsigned char* from) {
  const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
  const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), first);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 32), second);
}

// Decodes 64 bytes at a time for as long as the blocks are well-formed,
// writing what a block stops at (a control character, `"`, `\`) escaped in
// place, CR LF or a lone CR as LF, without leaving the loop: in docker's
// output a line end comes every few dozen bytes, and ending the run at each
// cost more than the scan. Every piece is copied with one 64-byte load and
// store, so the loop keeps 64 bytes past its block to read (it leaves the
// last 127 or fewer bytes to the caller) and may write 64 bytes past `out`'s
// text. It stops before a block that is not well-formed UTF-8 and once
// `out` has passed `out_end`, always between two sequences and never inside
// a CR LF pair. REQUIRES: `data` starts a sequence; room at `out` for
// (out_end - out) + 6 * 64 + 64 bytes.
NIMBREL_AVX2 std::size_t decode_text_blocks(const unsigned char* data, std::size_t size,
                                            char*& out, const char* out_end) {
  constexpr std::size_t kBlock = 64;
  char* o = out;
  std::size_t i = 0;
  std::size_t from = 0;     // the next byte to write; past i by one after a CR LF across blocks
  bool after_ascii = true;  // the block before ended in ASCII, so cut off no sequence
  __m256i prev = _mm256_setzero_si256();
  while (i + 2 * kBlock <= size && o < out_end) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
    const bool second_ascii = _mm256_movemask_epi8(second) == 0;
    if (!after_ascii || !second_ascii || _mm256_movemask_epi8(first) != 0) {
      const __m256i errors =
          _mm256_or_si256(utf8_errors(first, prev), utf8_errors(second, first));
      if (_mm256_testz_si256(errors, errors) == 0) break;
    }
    // In well-formed text, no byte a block stops at lies inside a sequence.
    std::uint64_t stop = stops(first) | std::uint64_t{stops(second)} << 32;
    if (from > i) stop &= ~std::uint64_t{1};  // the LF of a CR LF pair, written with the CR
    for (; stop != 0; stop &= stop - 1) {
      const auto bit = static_cast<unsigned>(__builtin_ctzll(stop));
      const std::size_t at = i + bit;
      copy64(o, data + from);
      o += at - from;
      const unsigned char c = data[at];
      from = at + 1;
      const std::uint64_t text = kPieces.of[kWritten * 256 + c];
      std::memcpy(o, &text, sizeof text);
      o += text >> 56;
      if (c == '\r' && data[from] == '\n') {
        ++from;
        stop &= ~(std::uint64_t{2} << bit);  // nothing when the LF is the next block's
      }
    }
    const std::size_t end = i + kBlock;
    if (from < end) {
      copy64(o, data + from);
      o += end - from;
      from = end;
    }
    after_ascii = second_ascii;
    prev = second;
    i = end;
  }
  // A sequence cut off by the last block's end is known to be whole only
  // once the next block is checked: it is left to the caller.
  const std::size_t tail = i == 0 || after_ascii ? 0 : cut_off_tail(data + i);
  out = o - tail;
  return from - tail;
}

NIMBREL_AVX2 inline __m256i at_least(__m256i bytes, std::uint8_t low) {
  return _mm256_cmpeq_epi8(_mm256_max_epu8(bytes, _mm256_set1_epi8(static_cast<char>(low))), bytes);
}

NIMBREL_AVX2 inline __m256i continuations(__m256i bytes) {
  // 80..BF are the signed bytes below -64.
  return _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(0xC0)), bytes);
}

NIMBREL_AVX2 inline __m256i load(const unsigned char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// What the blocks before told of the bytes that follow them.
struct Reach {
  // Set at a lead whose sequence matches its 2nd, 3rd, 4th byte so far, in
  // both forms: for any lead, and for those whose sequence is whole.
  __m256i second, third, fourth;
  __m256i whole_second, whole_third, whole_fourth;
  __m256i bytes;
};

// Decodes the 32 bytes at `block` whatever they are, with the 3 bytes after
// it read ahead, so that every sequence that starts in it is known whole or
// not; `before` is what the block before told, and becomes what this one
// tells. A lead's sequence is well-formed when its second byte fits it (the
// pair check) and the bytes it needs after that are continuations; an
// invalid sequence's maximal subpart is the lead and the continuations that
// matched, so a continuation belongs to the sequence of the nearest lead
// before it when that lead's match reaches it, and is replaced on its own
// otherwise. Returns true when it replaced or dropped a byte of a sequence.
// REQUIRES: room at `out` for 6 * 32 + 8 bytes.
NIMBREL_AVX2 inline bool decode_block(const unsigned char* block, Reach& before, char*& out) {
  constexpr std::size_t kBlock = 32;
  const __m256i b = load(block);
  const __m256i lead = at_least(b, 0xC0);
  const __m256i from_e0 = at_least(b, 0xE0);
  const __m256i from_f0 = at_least(b, 0xF0);
  const __m256i next = load(block + 1);
  const __m256i fits = _mm256_cmpeq_epi8(pair_errors(b, next), _mm256_setzero_si256());
  Reach reach{};
  reach.second = _mm256_and_si256(_mm256_and_si256(lead, fits), continuations(next));
  reach.third = _mm256_and_si256(_mm256_and_si256(reach.second, from_e0),
                                 continuations(load(block + 2)));
  reach.fourth = _mm256_and_si256(_mm256_and_si256(reach.third, from_f0),
                                  continuations(load(block + 3)));
  const __m256i short_of_third = _mm256_andnot_si256(reach.third, from_e0);
  const __m256i short_of_fourth = _mm256_andnot_si256(reach.fourth, from_f0);
  const __m256i whole =
      _mm256_andnot_si256(_mm256_or_si256(short_of_third, short_of_fourth), reach.second);
  reach.whole_second = _mm256_and_si256(reach.second, whole);
  reach.whole_third = _mm256_and_si256(reach.third, whole);
  reach.whole_fourth = _mm256_and_si256(reach.fourth, whole);
  reach.bytes = b;

  const __m256i reached = _mm256_or_si256(
      previous<1>(reach.second, before.second),
      _mm256_or_si256(previous<2>(reach.third, before.third),
                      previous<3>(reach.fourth, before.fourth)));
  const __m256i reached_whole = _mm256_or_si256(
      previous<1>(reach.whole_second, before.whole_second),
      _mm256_or_si256(previous<2>(reach.whole_third, before.whole_third),
                      previous<3>(reach.whole_fourth, before.whole_fourth)));
  const __m256i continuation = continuations(b);
  const __m256i replaced = _mm256_or_si256(_mm256_andnot_si256(whole, lead),
                                           _mm256_andnot_si256(reached, continuation));
  const __m256i dropped_continuation =
      _mm256_andnot_si256(reached_whole, _mm256_and_si256(reached, continuation));
  const __m256i lf_of_pair =
      _mm256_and_si256(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('\n')),
                       _mm256_cmpeq_epi8(previous<1>(b, before.bytes), _mm256_set1_epi8('\r')));
  before = reach;
  const __m256i changed = _mm256_or_si256(replaced, dropped_continuation);
  const __m256i special = _mm256_or_si256(_mm256_or_si256(changed, lf_of_pair), stop_bytes(b));
  if (_mm256_testz_si256(special, special) != 0) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), b);
    out += kBlock;
    return false;
  }
  const __m256i fate = _mm256_or_si256(
      _mm256_and_si256(replaced, _mm256_set1_epi8(kReplaced)),
      _mm256_and_si256(_mm256_or_si256(dropped_continuation, lf_of_pair),
                       _mm256_set1_epi8(kDropped)));
  // Each byte's index in kPieces, fate * 256 + byte, in order.
  const __m256i ordered_bytes = _mm256_permute4x64_epi64(b, 0xD8);
  const __m256i ordered_fates = _mm256_permute4x64_epi64(fate, 0xD8);
  alignas(32) std::uint16_t index[kBlock];
  _mm256_store_si256(reinterpret_cast<__m256i*>(index),
                     _mm256_unpacklo_epi8(ordered_bytes, ordered_fates));
  _mm256_store_si256(reinterpret_cast<__m256i*>(index + 16),
                     _mm256_unpackhi_epi8(ordered_bytes, ordered_fates));
  char* o = out;
  for (std::size_t j = 0; j < kBlock; ++j) {
    const std::uint64_t text = kPieces.of[index[j]];
    std::memcpy(o, &text, sizeof text);
    o += text >> 56;
  }
  out = o;
  return _mm256_testz_si256(changed, changed) == 0;
}

// How much of the last `size` bytes of a read may be decoded now: all but a
// sequence the read's end cuts short, which the next read may complete, and
// a CR, whose LF may come with it.
inline std::size_t decodable_now(const unsigned char* data, std::size_t size) {
  std::size_t end = size;
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, size); ++back) {
    const unsigned char c = data[size - back];
    if (c < 0x80) break;
    if (c < 0xC0) continue;
    const std::string_view tail(reinterpret_cast<const char*>(data + size - back), back);
    const utf8::Sequence sequence = utf8::first_sequence(tail);
    if (sequence.kind == utf8::Sequence::Kind::kIncomplete) end = size - back;
    break;
  }
  if (end > 0 && data[end - 1] == '\r') --end;
  return end;
}

// Decodes 32 bytes at a time whatever they are (see decode_block). It
// returns after the first block with nothing to replace (so that text goes
// back to decode_text_blocks), once `out` has passed `out_end`, or at the
// end of `data`, where it leaves only what decodable_now leaves; the last
// bytes go through a block padded with ASCII, whose text is then taken back.
// REQUIRES: `data` starts a sequence and is not the LF of a CR LF pair; room
// at `out` for (out_end - out) + 3 * (6 * 32 + 8) bytes.
NIMBREL_AVX2 std::size_t decode_replacing_blocks(const unsigned char* data, std::size_t size,
                                                 char*& out, const char* out_end) {
  constexpr std::size_t kBlock = 32;
  constexpr std::size_t kAhead = 3;
  char* o = out;
  std::size_t i = 0;
  const __m256i zero = _mm256_setzero_si256();
  Reach before{zero, zero, zero, zero, zero, zero, zero};
  bool stopped = false;
  while (i + kBlock + kAhead <= size) {
    if (o >= out_end) {
      stopped = true;
      break;
    }
    const bool changed = decode_block(data + i, before, o);
    i += kBlock;
    if (!changed) {
      stopped = true;
      break;
    }
  }
  if (!stopped) {
    const std::size_t end = decodable_now(data, size);
    if (end > i) {
      unsigned char padded[2 * kBlock + kAhead];
      std::memset(padded, 'a', sizeof padded);
      std::memcpy(padded, data + i, end - i);
      std::size_t at = 0;
      for (; at < end - i; at += kBlock) decode_block(padded + at, before, o);
      // Each byte of padding was written as itself.
      o -= at - (end - i);
      i = end;
    }
    out = o;
    return i;
  }
  if (i > 0) {
    // The last block may have begun a sequence or a CR LF pair that goes
    // on past it; the bytes read ahead finish it.
    if (data[i - 1] == '\r' && data[i] == '\n') {
      ++i;
    } else {
      std::size_t lead = i;
      while (lead + kAhead > i && lead > 0 && (data[lead - 1] & 0xC0) == 0x80) --lead;
      if (lead > 0 && data[lead - 1] >= 0xC0) {
        --lead;
        const utf8::Sequence sequence = utf8::first_sequence(std::string_view(
            reinterpret_cast<const char*>(data + lead), std::min<std::size_t>(4, size - lead)));
        const std::size_t end = lead + sequence.length;
        if (end > i) {
          // Its lead was written (kept or replaced) with the block; a
          // replaced sequence's later bytes are dropped.
          if (sequence.kind == utf8::Sequence::Kind::kValid) {
            std::memcpy(o, data + i, end - i);
            o += end - i;
          }
          i = end;
        }
      }
    }
  }
  out = o;
  return i;
}

NIMBREL_AVX2 std::size_t decode_blocks(const unsigned char* data, std::size_t size, char*& out,
                                       const char* out_end) {
  std::size_t used = 0;
  for (;;) {
    used += decode_text_blocks(data + used, size - used, out, out_end);
    const std::size_t replaced = decode_replacing_blocks(data + used, size - used, out, out_end);
    if (replaced == 0) return used;
    used += replaced;
  }
}

#undef NIMBREL_AVX2

constexpr OutputScanner kAvx2{&copy_run, &decode_blocks};

}  // namespace

const OutputScanner* avx2_scanner() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported ? &kAvx2 : nullptr;
}

}  // namespace nimbrel::docker_ops

#else

namespace nimbrel::docker_ops {

const OutputScanner* avx2_scanner() { return nullptr; }

}  // namespace nimbrel::docker_ops

#endif
