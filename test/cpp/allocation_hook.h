// Watches, and fails on demand, the nothrow array allocations of the code under test.
//
// The module allocates its adapter block and its BSTRs with `new (std::nothrow) T[n]` and must
// cope with a null answer. This hook replaces that global operator (with the other array forms of
// new and delete, to see the blocks come back) for the test program it is linked into.
#pragma once

#include <cstddef>
#include <vector>

// One nothrow array allocation: its size, the block given (null when it failed), and whether the
// block has been released with delete[] since.
struct NothrowArrayAllocation {
  std::size_t size;
  void* block;
  bool released;
};

// Forgets every allocation seen and disarms any pending failure.
void resetNothrowArrayAllocations();

// Makes the `ordinal`th nothrow array allocation from now fail (1: the next one); 0 disarms.
void failNothrowArrayAllocation(int ordinal);

// The nothrow array allocations since the last reset, in order.
std::vector<NothrowArrayAllocation> nothrowArrayAllocations();

// The size of the live nothrow array block that starts at `block`, or 0 when there is none.
std::size_t liveNothrowArraySize(const void* block);

// Resets the hook when made and again when destroyed, so that no test sees another's state.
class NothrowAllocationScope {
 public:
  NothrowAllocationScope() { resetNothrowArrayAllocations(); }
  ~NothrowAllocationScope() { resetNothrowArrayAllocations(); }
  NothrowAllocationScope(const NothrowAllocationScope&) = delete;
  NothrowAllocationScope& operator=(const NothrowAllocationScope&) = delete;
};
