// Md5Digest against published digests and against a second, independently shaped MD5.
//
// Servers store digests of hardware values, so every way of feeding the same bytes (splits,
// empty calls, odd addresses, renderings in between) must give the standard digest.
#include "md5_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// MD5 written again from RFC 1321 in another shape: the whole message is padded in memory, the
// 64 steps run as one loop, and the additive constants are computed from the sine function.
std::string referenceMd5(const std::string& message) {
  static const int kShifts[4][4] = {
      {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
  std::uint32_t constants[64];
  for (int i = 0; i < 64; ++i) {
    constants[i] =
        static_cast<std::uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
  }

  std::vector<std::uint8_t> data(message.begin(), message.end());
  const std::uint64_t bitLength = std::uint64_t{message.size()} * 8;
  data.push_back(0x80);
  while (data.size() % 64 != 56) data.push_back(0);
  for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(bitLength >> (8 * i)));

  std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  for (std::size_t chunk = 0; chunk < data.size(); chunk += 64) {
    std::uint32_t words[16];
    for (int j = 0; j < 16; ++j) {
      const std::uint8_t* p = &data[chunk + 4 * j];
      words[j] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t f;
      int g;
      switch (i / 16) {
        case 0:
          f = (b & c) | (~b & d);
          g = i;
          break;
        case 1:
          f = (d & b) | (~d & c);
          g = (5 * i + 1) % 16;
          break;
        case 2:
          f = b ^ c ^ d;
          g = (3 * i + 5) % 16;
          break;
        default:
          f = c ^ (b | ~d);
          g = (7 * i) % 16;
          break;
      }
      const std::uint32_t sum = a + f + constants[i] + words[g];
      const int shift = kShifts[i / 16][i % 4];
      a = d;
      d = c;
      c = b;
      b += (sum << shift) | (sum >> (32 - shift));
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
  }

  std::string text;
  for (std::uint32_t word : h) {
    for (int i = 0; i < 4; ++i) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", (word >> (8 * i)) & 0xFF);
      text += pair;
    }
  }
  return text;
}

bool isDigestText(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Bytes of every value, so that a digest cannot hide a byte it skipped.
std::string patternedBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::uint32_t x = 12345;
  for (char& byte : bytes) {
    x = x * 1103515245 + 12345;
    byte = static_cast<char>(x >> 23);
  }
  return bytes;
}

std::string digestOf(const std::string& bytes) {
  Md5Digest digest;
  digest.update(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return digest.toHexString();
}

struct KnownDigest {
  std::string input;
  const char* digest;
};

TEST(Md5Digest, GivesThePublishedDigests) {
  const KnownDigest cases[] = {
      // The test suite of RFC 1321.
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // One final block (55), two final blocks (56), a whole block (64).
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
  };
  for (const KnownDigest& known : cases) {
    SCOPED_TRACE("input of " + std::to_string(known.input.size()) + " bytes: " + known.input);
    const std::string text = digestOf(known.input);
    EXPECT_EQ(text, known.digest);
    EXPECT_TRUE(isDigestText(text)) << text;
    // The reference must agree with the published values before it may judge anything else.
    EXPECT_EQ(referenceMd5(known.input), known.digest);
  }
}

TEST(Md5Digest, EveryLengthMatchesTheReference) {
  // Lengths across three blocks: every number of pending bytes at finalisation, twice.
  const std::string bytes = patternedBytes(200);
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    const std::string input = bytes.substr(0, length);
    ASSERT_EQ(digestOf(input), referenceMd5(input)) << "length " << length;
  }
}

TEST(Md5Digest, AnySplitBetweenUpdatesGivesTheSameDigest) {
  // Splits inside and across block boundaries, each with a zero-byte call in between.
  const std::string bytes = patternedBytes(150);
  const std::string expected = referenceMd5(bytes);
  const std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
  for (std::uint32_t i = 0; i <= n; ++i) {
    for (std::uint32_t j = i; j <= n; ++j) {
      Md5Digest digest;
      digest.update(bytes.data(), i);
      digest.update(bytes.data() + i, 0);
      digest.update(bytes.data() + i, j - i);
      digest.update(bytes.data() + j, n - j);
      ASSERT_EQ(digest.toHexString(), expected) << "split at " << i << " and " << j;
    }
  }

  Md5Digest byteByByte;
  byteByByte.update(nullptr, 0);  // a zero count must not read its pointer
  for (char byte : bytes) byteByByte.update(&byte, 1);
  EXPECT_EQ(byteByByte.toHexString(), expected);
}

TEST(Md5Digest, DataAtOddAddressesGivesTheSameDigest) {
  // Whole blocks are compressed straight from the caller's bytes, so lengths of a block and more
  // put those reads at the odd address too.
  for (std::size_t length : {1, 55, 63, 64, 65, 130, 200}) {
    const std::string bytes = patternedBytes(length);
    const std::string expected = referenceMd5(bytes);
    for (std::size_t offset = 1; offset < 8; ++offset) {
      std::vector<std::uint8_t> storage(length + offset);
      std::copy(bytes.begin(), bytes.end(), storage.begin() + offset);
      Md5Digest digest;
      digest.update(storage.data() + offset, static_cast<std::uint32_t>(length));
      EXPECT_EQ(digest.toHexString(), expected) << "length " << length << ", offset " << offset;

      // A pending odd byte count first leaves every later block start unaligned as well.
      const auto head = static_cast<std::uint32_t>(std::min<std::size_t>(3, length));
      Md5Digest split;
      split.update(storage.data() + offset, head);
      split.update(storage.data() + offset + head, static_cast<std::uint32_t>(length) - head);
      EXPECT_EQ(split.toHexString(), expected)
          << "split, length " << length << ", offset " << offset;
    }
  }
}

TEST(Md5Digest, RenderingTwiceGivesTheSameText) {
  for (std::size_t length : {0, 3, 55, 56, 63, 64, 100}) {
    const std::string bytes = patternedBytes(length);
    Md5Digest digest;
    digest.update(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    const std::string first = digest.toHexString();
    EXPECT_EQ(digest.toHexString(), first) << "length " << length;
    // An empty update reopens the object; finalising again must not disturb the message.
    digest.update(bytes.data(), 0);
    EXPECT_EQ(digest.toHexString(), first) << "length " << length;
    EXPECT_EQ(first, referenceMd5(bytes));
  }
}

TEST(Md5Digest, BytesAfterARenderingContinueTheMessage) {
  // Every number of pending bytes at the rendering, 0 to 63, with and without a block before.
  const std::string bytes = patternedBytes(128 + 70);
  for (std::size_t prefix = 0; prefix < 128; ++prefix) {
    for (std::size_t tail : {1, 7, 8, 56, 63, 64, 70}) {
      Md5Digest digest;
      digest.update(bytes.data(), static_cast<std::uint32_t>(prefix));
      ASSERT_EQ(digest.toHexString(), referenceMd5(bytes.substr(0, prefix))) << "prefix " << prefix;
      digest.update(bytes.data() + prefix, static_cast<std::uint32_t>(tail));
      ASSERT_EQ(digest.toHexString(), referenceMd5(bytes.substr(0, prefix + tail)))
          << "prefix " << prefix << ", tail " << tail;
    }
  }
}

TEST(Md5Digest, BitCountCarriesIntoItsHighWord) {
  // 2^29 + 5 bytes are 2^32 + 40 bits: the low word of the count wraps once. The value is
  // md5sum's for that many zero bytes.
  const std::vector<std::uint8_t> zeros(1 << 20);
  Md5Digest digest;
  for (int chunk = 0; chunk < 512; ++chunk) {
    digest.update(zeros.data(), static_cast<std::uint32_t>(zeros.size()));
  }
  digest.update(zeros.data(), 5);
  EXPECT_EQ(digest.toHexString(), "53f83c490b7435d7e205466bfd984882");
}

}  // namespace
