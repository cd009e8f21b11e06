// Md5Digest against OpenSSL's MD5 on any input, fed in pieces of any size with renderings in
// between: every rendering must equal OpenSSL's digest of every byte fed so far.
//
// Build: clang++-14 -std=c++20 -fsanitize=fuzzer,address,undefined -I../extend
//        md5_digest_fuzz.cc ../extend/md5_digest.cc -lcrypto
// The low-level MD5 calls are deprecated in OpenSSL 3 but give the plain digest needed here.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/md5.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "md5_digest.h"

namespace {

// OpenSSL's digest of what `context` has seen, taken on a copy so that feeding may continue.
std::string referenceHex(const MD5_CTX& context) {
  MD5_CTX copy = context;
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_Final(digest, &copy);
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

void check(Md5Digest& digest, const MD5_CTX& context) {
  const std::string ours = digest.toHexString();
  const std::string expected = referenceHex(context);
  if (ours != expected) {
    std::fprintf(stderr, "Md5Digest gave %s, OpenSSL %s\n", ours.c_str(), expected.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Md5Digest digest;
  MD5_CTX context;
  MD5_Init(&context);
  while (input.remaining_bytes() > 0) {
    // A piece of 0 to 300 bytes (several blocks, every pending count), then maybe a rendering.
    const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, 300);
    const bool render = input.ConsumeBool();
    // Its own allocation, so that the sanitizer sees any read outside the piece; an odd offset
    // inside it moves the bytes off their alignment.
    const std::size_t offset = input.ConsumeIntegralInRange<std::size_t>(0, 3);
    const std::vector<std::uint8_t> bytes = input.ConsumeBytes<std::uint8_t>(length);
    std::vector<std::uint8_t> piece(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), piece.begin() + static_cast<std::ptrdiff_t>(offset));
    digest.update(bytes.empty() ? nullptr : piece.data() + offset,
                  static_cast<std::uint32_t>(bytes.size()));
    MD5_Update(&context, bytes.data(), bytes.size());
    if (render) check(digest, context);
  }
  check(digest, context);
  check(digest, context);  // a second rendering gives the same text
  return 0;
}
