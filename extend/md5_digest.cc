// MD5 (RFC 1321): block compression, padding and hex rendering.
//
// Whole blocks are compressed straight from the caller's bytes; only a block's completion and
// the trailing remainder go through `buffer`. Rendering finalises a copy of the running context,
// so bytes fed afterwards continue the same message.
#include "md5_digest.h"

#include <cstring>

namespace {

// The first pad byte; the rest of the pad is zeros.
constexpr std::uint8_t kPadByte = 0x80;
const char kHexDigits[] = "0123456789abcdef";

inline std::uint32_t rotateLeft(std::uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

// Message words are little-endian at any address: on a little-endian target a 4-byte memcpy,
// which compilers turn into one plain load.
inline std::uint32_t loadLittleEndian(const std::uint8_t* p) {
#if defined(_WIN32) || (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
  std::uint32_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
#else
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
#endif
}

inline void storeLittleEndian(std::uint32_t x, std::uint8_t* p) {
#if defined(_WIN32) || (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
  // One plain store: byte stores get merged into registers and copied on with wide loads that
  // must wait for them.
  std::memcpy(p, &x, sizeof x);
#else
  p[0] = static_cast<std::uint8_t>(x);
  p[1] = static_cast<std::uint8_t>(x >> 8);
  p[2] = static_cast<std::uint8_t>(x >> 16);
  p[3] = static_cast<std::uint8_t>(x >> 24);
#endif
}

// One step of each round, a = b + ((a + f(b, c, d) + word + constant) <<< shift), with the
// auxiliary functions in forms of fewer dependent operations that equal RFC 1321's bit for bit.
// The word and the constant are added first: that sum does not wait for the previous step.
// F = (b & c) | (~b & d), written d ^ (b & (c ^ d)).
inline void stepF(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t word, int shift, std::uint32_t constant) {
  a += word + constant;
  a += d ^ (b & (c ^ d));
  a = b + rotateLeft(a, shift);
}

// G = (b & d) | (c & ~d): the two terms never share a bit, so each is added on its own.
inline void stepG(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t word, int shift, std::uint32_t constant) {
  a += word + constant;
  a += c & ~d;
  a += b & d;
  a = b + rotateLeft(a, shift);
}

inline void stepH(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t word, int shift, std::uint32_t constant) {
  a += word + constant;
  a += b ^ c ^ d;
  a = b + rotateLeft(a, shift);
}

inline void stepI(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                  std::uint32_t word, int shift, std::uint32_t constant) {
  a += word + constant;
  a += c ^ (b | ~d);
  a = b + rotateLeft(a, shift);
}

}  // namespace

Md5Digest::Md5Digest()
    : state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, bitCount{0, 0}, finished(false) {}

void Md5Digest::update(const void* data, std::uint32_t count) {
  const auto* input = static_cast<const std::uint8_t*>(data);
  finished = false;
  std::uint32_t pending = (bitCount[0] >> 3) & 0x3F;

  const std::uint32_t addedBits = count << 3;
  bitCount[0] += addedBits;
  if (bitCount[0] < addedBits) ++bitCount[1];
  bitCount[1] += count >> 29;

  const std::uint32_t room = 64 - pending;
  std::uint32_t i = 0;
  if (count >= room) {
    std::memcpy(buffer + pending, input, room);
    transform(state, buffer);
    for (i = room; i + 63 < count; i += 64) transform(state, input + i);
    pending = 0;
  }
  // A zero count must not touch `input`, which may then be null.
  if (count > i) std::memcpy(buffer + pending, input + i, count - i);
}

std::string Md5Digest::toHexString() {
  if (!finished) finalize();
  // The digits go straight into the result, sized once: a staging array would be copied on
  // with wide loads that wait for its narrow stores. `digest` is read a word at a time, as
  // finalize has just written it.
  std::string text(32, '0');
  char* out = &text[0];
  for (int k = 0; k < 4; ++k) {
    const std::uint32_t word = loadLittleEndian(digest + 4 * k);
    for (int j = 0; j < 4; ++j) {
      const auto byte = static_cast<std::uint8_t>(word >> (8 * j));
      *out++ = kHexDigits[byte >> 4];
      *out++ = kHexDigits[byte & 0x0F];
    }
  }
  return text;
}

void Md5Digest::finalize() {
  // The last blocks are built and compressed on a copy of the chaining value, so that `state`,
  // `bitCount` and `buffer` still hold the open message afterwards: the pending bytes, the pad
  // (1 to 64 bytes, 0x80 then zeros, up to 56 bytes into a block), then the bit count before any
  // pad byte, low word first, each least significant byte first.
  std::uint32_t last[4] = {state[0], state[1], state[2], state[3]};
  std::uint8_t block[64];
  const std::uint32_t pending = (bitCount[0] >> 3) & 0x3F;
  std::memcpy(block, buffer, pending);
  block[pending] = kPadByte;
  if (pending >= 56) {
    std::memset(block + pending + 1, 0, 63 - pending);
    transform(last, block);
    std::memset(block, 0, 56);
  } else {
    std::memset(block + pending + 1, 0, 55 - pending);
  }
  storeLittleEndian(bitCount[0], block + 56);
  storeLittleEndian(bitCount[1], block + 60);
  transform(last, block);

  for (int k = 0; k < 4; ++k) storeLittleEndian(last[k], digest + 4 * k);
  finished = true;
}

void Md5Digest::transform(std::uint32_t* words, const std::uint8_t* block) {
  // Each word is loaded where a step needs it: a copy of the block would be one more pass over
  // memory, and compilers may vectorise it into stores that the word loads then wait for.
  const auto x = [block](int k) { return loadLittleEndian(block + 4 * k); };
  std::uint32_t a = words[0], b = words[1], c = words[2], d = words[3];

  stepF(a, b, c, d, x(0), 7, 0xd76aa478);
  stepF(d, a, b, c, x(1), 12, 0xe8c7b756);
  stepF(c, d, a, b, x(2), 17, 0x242070db);
  stepF(b, c, d, a, x(3), 22, 0xc1bdceee);
  stepF(a, b, c, d, x(4), 7, 0xf57c0faf);
  stepF(d, a, b, c, x(5), 12, 0x4787c62a);
  stepF(c, d, a, b, x(6), 17, 0xa8304613);
  stepF(b, c, d, a, x(7), 22, 0xfd469501);
  stepF(a, b, c, d, x(8), 7, 0x698098d8);
  stepF(d, a, b, c, x(9), 12, 0x8b44f7af);
  stepF(c, d, a, b, x(10), 17, 0xffff5bb1);
  stepF(b, c, d, a, x(11), 22, 0x895cd7be);
  stepF(a, b, c, d, x(12), 7, 0x6b901122);
  stepF(d, a, b, c, x(13), 12, 0xfd987193);
  stepF(c, d, a, b, x(14), 17, 0xa679438e);
  stepF(b, c, d, a, x(15), 22, 0x49b40821);

  stepG(a, b, c, d, x(1), 5, 0xf61e2562);
  stepG(d, a, b, c, x(6), 9, 0xc040b340);
  stepG(c, d, a, b, x(11), 14, 0x265e5a51);
  stepG(b, c, d, a, x(0), 20, 0xe9b6c7aa);
  stepG(a, b, c, d, x(5), 5, 0xd62f105d);
  stepG(d, a, b, c, x(10), 9, 0x02441453);
  stepG(c, d, a, b, x(15), 14, 0xd8a1e681);
  stepG(b, c, d, a, x(4), 20, 0xe7d3fbc8);
  stepG(a, b, c, d, x(9), 5, 0x21e1cde6);
  stepG(d, a, b, c, x(14), 9, 0xc33707d6);
  stepG(c, d, a, b, x(3), 14, 0xf4d50d87);
  stepG(b, c, d, a, x(8), 20, 0x455a14ed);
  stepG(a, b, c, d, x(13), 5, 0xa9e3e905);
  stepG(d, a, b, c, x(2), 9, 0xfcefa3f8);
  stepG(c, d, a, b, x(7), 14, 0x676f02d9);
  stepG(b, c, d, a, x(12), 20, 0x8d2a4c8a);

  stepH(a, b, c, d, x(5), 4, 0xfffa3942);
  stepH(d, a, b, c, x(8), 11, 0x8771f681);
  stepH(c, d, a, b, x(11), 16, 0x6d9d6122);
  stepH(b, c, d, a, x(14), 23, 0xfde5380c);
  stepH(a, b, c, d, x(1), 4, 0xa4beea44);
  stepH(d, a, b, c, x(4), 11, 0x4bdecfa9);
  stepH(c, d, a, b, x(7), 16, 0xf6bb4b60);
  stepH(b, c, d, a, x(10), 23, 0xbebfbc70);
  stepH(a, b, c, d, x(13), 4, 0x289b7ec6);
  stepH(d, a, b, c, x(0), 11, 0xeaa127fa);
  stepH(c, d, a, b, x(3), 16, 0xd4ef3085);
  stepH(b, c, d, a, x(6), 23, 0x04881d05);
  stepH(a, b, c, d, x(9), 4, 0xd9d4d039);
  stepH(d, a, b, c, x(12), 11, 0xe6db99e5);
  stepH(c, d, a, b, x(15), 16, 0x1fa27cf8);
  stepH(b, c, d, a, x(2), 23, 0xc4ac5665);

  stepI(a, b, c, d, x(0), 6, 0xf4292244);
  stepI(d, a, b, c, x(7), 10, 0x432aff97);
  stepI(c, d, a, b, x(14), 15, 0xab9423a7);
  stepI(b, c, d, a, x(5), 21, 0xfc93a039);
  stepI(a, b, c, d, x(12), 6, 0x655b59c3);
  stepI(d, a, b, c, x(3), 10, 0x8f0ccc92);
  stepI(c, d, a, b, x(10), 15, 0xffeff47d);
  stepI(b, c, d, a, x(1), 21, 0x85845dd1);
  stepI(a, b, c, d, x(8), 6, 0x6fa87e4f);
  stepI(d, a, b, c, x(15), 10, 0xfe2ce6e0);
  stepI(c, d, a, b, x(6), 15, 0xa3014314);
  stepI(b, c, d, a, x(13), 21, 0x4e0811a1);
  stepI(a, b, c, d, x(4), 6, 0xf7537e82);
  stepI(d, a, b, c, x(11), 10, 0xbd3af235);
  stepI(c, d, a, b, x(2), 15, 0x2ad7d2bb);
  stepI(b, c, d, a, x(9), 21, 0xeb86d391);

  words[0] += a;
  words[1] += b;
  words[2] += c;
  words[3] += d;
}
