// The module's MD5 and identifier composition against OpenSSL's MD5 on the same bytes.
//
// Identifiers digest a few dozen bytes and render them as hex, so the short case includes the
// rendering on both sides (OpenSSL's one-shot MD5 plus a plain hex loop); the 64 KiB case shows
// the compression's throughput alone.
#include <benchmark/benchmark.h>
#include <openssl/md5.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device_identifiers.h"
#include "md5_digest.h"

namespace {

constexpr std::size_t kShortSize = 40;
constexpr std::size_t kLongSize = 64 * 1024;
constexpr std::string_view kAddress = "0A-1B-2C-3D-4E-5F";
constexpr std::string_view kUuid = "4C4C4544-0043-3010-8052-B4C04F4E4E32";
constexpr std::string_view kSalt = "salt";

std::vector<std::uint8_t> message(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

std::string openSslHex(const void* data, std::size_t size) {
  static const char kHexDigits[] = "0123456789abcdef";
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(static_cast<const unsigned char*>(data), size, digest);
  std::string text(2 * MD5_DIGEST_LENGTH, '\0');
  for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) {
    text[2 * i] = kHexDigits[digest[i] >> 4];
    text[2 * i + 1] = kHexDigits[digest[i] & 0x0F];
  }
  return text;
}

std::string md5DigestHex(const void* data, std::size_t size) {
  Md5Digest digest;
  digest.update(data, static_cast<std::uint32_t>(size));
  return digest.toHexString();
}

void Md5Digest_40B_Hex(benchmark::State& state) {
  const auto bytes = message(kShortSize);
  for (auto _ : state) {
    std::string text = md5DigestHex(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(Md5Digest_40B_Hex);

void OpenSsl_40B_Hex(benchmark::State& state) {
  const auto bytes = message(kShortSize);
  for (auto _ : state) {
    std::string text = openSslHex(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(OpenSsl_40B_Hex);

void Md5Digest_64KiB(benchmark::State& state) {
  const auto bytes = message(kLongSize);
  for (auto _ : state) {
    Md5Digest digest;
    digest.update(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    std::string text = digest.toHexString();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLongSize));
}
BENCHMARK(Md5Digest_64KiB);

void OpenSsl_64KiB(benchmark::State& state) {
  const auto bytes = message(kLongSize);
  unsigned char digest[MD5_DIGEST_LENGTH];
  for (auto _ : state) {
    MD5(bytes.data(), bytes.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLongSize));
}
BENCHMARK(OpenSsl_64KiB);

// composeIdentifier as the methods call it, against the same joining done by hand with OpenSSL.
void ComposeIdentifier(benchmark::State& state, std::string_view value) {
  for (auto _ : state) {
    std::string identifier = composeIdentifier(value, kSalt);
    benchmark::DoNotOptimize(identifier);
  }
}
BENCHMARK_CAPTURE(ComposeIdentifier, Address, kAddress);
BENCHMARK_CAPTURE(ComposeIdentifier, Uuid, kUuid);

void OpenSslCompose(benchmark::State& state, std::string_view value) {
  for (auto _ : state) {
    std::string joined;
    joined.reserve(value.size() + kSalt.size());
    joined.append(value).append(kSalt);
    std::string identifier = openSslHex(joined.data(), joined.size());
    benchmark::DoNotOptimize(identifier);
  }
}
BENCHMARK_CAPTURE(OpenSslCompose, Address, kAddress);
BENCHMARK_CAPTURE(OpenSslCompose, Uuid, kUuid);

}  // namespace

BENCHMARK_MAIN();
