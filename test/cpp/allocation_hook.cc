// Replacements of the global nothrow array new and of array delete that record and fail.
//
// Records live in a fixed table, so that the hook itself never allocates while it answers.
#include "allocation_hook.h"

#include <new>

namespace {

constexpr int kRecordCapacity = 256;

NothrowArrayAllocation records[kRecordCapacity];
int recordCount = 0;
int allocationsUntilFailure = 0;  // 0: no failure armed

void record(std::size_t size, void* block) {
  if (recordCount < kRecordCapacity) records[recordCount++] = {size, block, false, 0};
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

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (allocationsUntilFailure > 0 && --allocationsUntilFailure == 0) {
    record(size, nullptr);
    return nullptr;
  }
  void* block = nullptr;
  try {
    block = ::operator new[](size);
  } catch (...) {
  }
  record(size, block);
  return block;
}

void operator delete[](void* block) noexcept {
  // The newest record first: a released address may have been handed out again since.
  for (int i = recordCount - 1; block && i >= 0; --i) {
    if (records[i].block == block && !records[i].released) {
      records[i].released = true;
      records[i].laterAllocationsAtRelease = recordCount - 1 - i;
      break;
    }
  }
  ::operator delete(block);
}

void operator delete[](void* block, std::size_t) noexcept {
  operator delete[](block);
}
