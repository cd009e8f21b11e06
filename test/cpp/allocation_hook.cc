// Replacements of the global array new and delete that record and fail nothrow allocations.
//
// Records live in a fixed table, so that the hook itself never allocates while it answers.
// Every array block of the program, whichever array new made it, comes from the scalar
// operator new and goes back to the scalar operator delete: replacing array delete alone would
// hand the scalar delete blocks the runtime's own array new made, a mismatch that
// AddressSanitizer reports.
#include "allocation_hook.h"

#include <new>

namespace {

constexpr int kRecordCapacity = 256;

NothrowArrayAllocation records[kRecordCapacity];
int recordCount = 0;
int allocationsUntilFailure = 0;  // 0: no failure armed

void record(std::size_t size, void* block) {
  if (recordCount < kRecordCapacity) records[recordCount++] = {size, block, false};
}

// The live record of `block`, or null. The newest record first: a released address may have been
// handed out again since.
NothrowArrayAllocation* liveRecord(const void* block) {
  for (int i = recordCount - 1; block && i >= 0; --i) {
    if (records[i].block == block && !records[i].released) return &records[i];
  }
  return nullptr;
}

}  // namespace

void resetNothrowArrayAllocations() {
  recordCount = 0;
  allocationsUntilFailure = 0;
}

void failNothrowArrayAllocation(int ordinal) {
  allocationsUntilFailure = ordinal > 0 ? ordinal : 0;
}

std::vector<NothrowArrayAllocation> nothrowArrayAllocations() {
  return std::vector<NothrowArrayAllocation>(records, records + recordCount);
}

std::size_t liveNothrowArraySize(const void* block) {
  const NothrowArrayAllocation* const live = liveRecord(block);
  return live ? live->size : 0;
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (allocationsUntilFailure > 0 && --allocationsUntilFailure == 0) {
    record(size, nullptr);
    return nullptr;
  }
  void* const block = ::operator new(size, std::nothrow);
  record(size, block);
  return block;
}

void* operator new[](std::size_t size) {
  return ::operator new(size);
}

void operator delete[](void* block) noexcept {
  if (NothrowArrayAllocation* const live = liveRecord(block)) live->released = true;
  ::operator delete(block);
}

void operator delete[](void* block, std::size_t) noexcept {
  operator delete[](block);
}

void operator delete[](void* block, const std::nothrow_t&) noexcept {
  operator delete[](block);
}
