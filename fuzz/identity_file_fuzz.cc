// The choice of the product UUID among the identity files, on any bytes of any length and any
// outcome of each read, against a plain restatement of the rules, with the form of every UUID
// chosen checked on its own.
//
// Build: clang++-14 -std=c++20 -fsanitize=fuzzer,address,undefined -I../extend
//        identity_file_fuzz.cc ../extend/linux/product_uuid_linux.cc
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "linux/product_uuid.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "identity file choice: %s\n", what);
  std::abort();
}

bool isHex(char c) {
  return std::strchr("0123456789abcdefABCDEF", c) != nullptr && c != 0;
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string trimLineEnd(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// The firmware defaults that many machines share, which stand for none of them.
bool isSharedPlaceholder(const std::string& upperUuid) {
  return upperUuid == "00000000-0000-0000-0000-000000000000" ||
         upperUuid == "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF" ||
         upperUuid == "03000200-0400-0500-0006-000700080009" ||
         upperUuid == "00020003-0004-0005-0006-000700080009";
}

// The rules restated: the SMBIOS text must be 8-4-4-4-12 hex digits, a machine id exactly 32 hex
// digits (hyphenated 8-4-4-4-12), and neither a shared placeholder. "" when the content is
// unusable.
std::string referenceDmi(const std::string& content) {
  const std::string text = trimLineEnd(content);
  if (text.size() != 36) return "";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !isHex(text[i])) return "";
  }
  const std::string uuid = upper(text);
  return isSharedPlaceholder(uuid) ? "" : uuid;
}

std::string referenceMachineId(const std::string& content) {
  const std::string id = trimLineEnd(content);
  if (id.size() != 32) return "";
  for (const char c : id) {
    if (!isHex(c)) return "";
  }
  const std::string u = upper(id);
  const std::string uuid = u.substr(0, 8) + "-" + u.substr(8, 4) + "-" + u.substr(12, 4) + "-" +
                           u.substr(16, 4) + "-" + u.substr(20, 12);
  return isSharedPlaceholder(uuid) ? "" : uuid;
}

// The UUID in the one form servers have stored: 36 characters, upper-case hex digits and four
// hyphens at 8, 13, 18 and 23, NUL-terminated.
void checkForm(const ProductUuid& uuid) {
  if (uuid.text[kProductUuidLength] != 0) fail("no terminator");
  if (uuid.view().size() != kProductUuidLength) fail("not 36 characters");
  for (std::size_t i = 0; i < kProductUuidLength; ++i) {
    const char c = uuid.text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      fail("not upper-case 8-4-4-4-12");
    }
  }
}

struct Source {
  FileRead read;
  std::string content;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Source sources[3];
  for (Source& source : sources) {
    const auto outcome = static_cast<ReadOutcome>(input.ConsumeIntegralInRange<int>(0, 2));
    source.content = input.ConsumeRandomLengthString(80);
    source.read = {outcome, outcome == ReadOutcome::value ? std::string_view(source.content)
                                                          : std::string_view()};
  }
  const ProductUuid uuid = chooseProductUuid(sources[0].read, sources[1].read, sources[2].read);

  std::string expected = "none";
  for (int i = 0; i < 3; ++i) {
    const FileRead& read = sources[i].read;
    if (read.outcome == ReadOutcome::failed) {
      expected = "failed";
      break;
    }
    if (read.outcome != ReadOutcome::value) continue;
    const std::string value =
        i == 0 ? referenceDmi(sources[i].content) : referenceMachineId(sources[i].content);
    if (!value.empty()) {
      expected = value;
      break;
    }
  }

  switch (uuid.status) {
    case ProductUuid::Status::found:
      checkForm(uuid);
      if (std::string(uuid.view()) != expected) fail("another UUID than the rules give");
      // Placeholders never stand for a machine, from whichever source.
      if (isSharedPlaceholder(std::string(uuid.view()))) fail("a placeholder was chosen");
      break;
    case ProductUuid::Status::none:
      if (expected != "none") fail("none where the rules give a value or a failure");
      if (!uuid.view().empty()) fail("text without a UUID");
      break;
    case ProductUuid::Status::failed:
      if (expected != "failed") fail("a failure where the rules give none");
      break;
    default:
      fail("unknown status");
  }
  return 0;
}
