// MD5 message digest (RFC 1321) rendered as lowercase hexadecimal text.
//
// A plain value object that lives on the caller's stack: no heap storage, nothing to release.
// Identifiers are MD5 texts stored by servers, so every byte of the output is fixed.
#pragma once

#include <cstdint>
#include <string>

class Md5Digest {
 public:
  // Starts an empty message.
  Md5Digest();

  // Appends `count` bytes at `data` (any alignment) to the message; keeps no reference to them.
  void update(const void* data, std::uint32_t count);

  // Returns the digest of every byte fed so far as 32 lowercase hex digits; more bytes may follow.
  std::string toHexString();

 private:
  // Compresses one 64-byte block (any alignment) into the four chaining words at `words`.
  static void transform(std::uint32_t* words, const std::uint8_t* block);
  void finalize();

  std::uint32_t state[4];
  std::uint32_t bitCount[2];  // low word first
  std::uint8_t buffer[64];
  std::uint8_t digest[16];
  bool finished;
};
