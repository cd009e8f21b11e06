// The C layer under the STL's std::mutex, std::recursive_mutex, std::condition_variable and
// std::thread (msvcp140's _Mtx_*, _Cnd_* and _Thrd_*), over the system's SRWLOCK and
// CONDITION_VARIABLE, so that the module needs no C++ runtime DLL. The STL headers only reserve
// storage for these objects and never look inside it: the static_asserts hold our layout to the
// sizes and alignments they reserve.
//
// A mutex's owner and count are written only by the thread that holds its lock; another thread
// reads the owner, without the lock, only to learn that it is not itself.
#include <windows.h>

#include <xthreads.h>

struct _Mtx_internal_imp_t {
  int type;  // _Mtx_plain, _Mtx_try, _Mtx_recursive bits
  SRWLOCK lock;
  DWORD owner;  // thread id of the holder, 0 when free
  int count;    // how often the holder has locked it
};
struct _Cnd_internal_imp_t {
  CONDITION_VARIABLE condition;
};
static_assert(sizeof(_Mtx_internal_imp_t) <= _Mtx_internal_imp_size, "mutex storage");
static_assert(alignof(_Mtx_internal_imp_t) <= _Mtx_internal_imp_alignment, "mutex alignment");
static_assert(sizeof(_Cnd_internal_imp_t) <= _Cnd_internal_imp_size, "condition storage");
static_assert(alignof(_Cnd_internal_imp_t) <= _Cnd_internal_imp_alignment, "condition alignment");

namespace {

DWORD ownerOf(_Mtx_t mutex) {
  return __atomic_load_n(&mutex->owner, __ATOMIC_RELAXED);
}

void setOwner(_Mtx_t mutex, DWORD owner) {
  __atomic_store_n(&mutex->owner, owner, __ATOMIC_RELAXED);
}

}  // namespace

extern "C" {

void __cdecl _Mtx_init_in_situ(_Mtx_t mutex, int type) {
  mutex->type = type;
  InitializeSRWLock(&mutex->lock);
  mutex->owner = 0;
  mutex->count = 0;
}

// An SRWLOCK holds no resources.
void __cdecl _Mtx_destroy_in_situ(_Mtx_t) {}

int __cdecl _Mtx_lock(_Mtx_t mutex) {
  const DWORD self = GetCurrentThreadId();
  if (ownerOf(mutex) == self) {
    // msvcp140 counts a plain mutex locked again by its holder too, instead of deadlocking.
    ++mutex->count;
    return _Thrd_success;
  }
  AcquireSRWLockExclusive(&mutex->lock);
  setOwner(mutex, self);
  mutex->count = 1;
  return _Thrd_success;
}

int __cdecl _Mtx_trylock(_Mtx_t mutex) {
  const DWORD self = GetCurrentThreadId();
  if (ownerOf(mutex) == self) {
    if (!(mutex->type & _Mtx_recursive)) return _Thrd_busy;
    ++mutex->count;
    return _Thrd_success;
  }
  if (!TryAcquireSRWLockExclusive(&mutex->lock)) return _Thrd_busy;
  setOwner(mutex, self);
  mutex->count = 1;
  return _Thrd_success;
}

int __cdecl _Mtx_unlock(_Mtx_t mutex) {
  if (--mutex->count == 0) {
    setOwner(mutex, 0);
    ReleaseSRWLockExclusive(&mutex->lock);
  }
  return _Thrd_success;
}

int __cdecl _Mtx_current_owns(_Mtx_t mutex) {
  return mutex->count != 0 && ownerOf(mutex) == GetCurrentThreadId();
}

void __cdecl _Cnd_init_in_situ(_Cnd_t condition) {
  InitializeConditionVariable(&condition->condition);
}

void __cdecl _Cnd_destroy_in_situ(_Cnd_t) {}

// The waiter holds the mutex (a std::unique_lock): the lock is handed to the condition and taken
// back with the holder's count.
int __cdecl _Cnd_wait(_Cnd_t condition, _Mtx_t mutex) {
  const int count = mutex->count;
  setOwner(mutex, 0);
  mutex->count = 0;
  SleepConditionVariableSRW(&condition->condition, &mutex->lock, INFINITE, 0);
  setOwner(mutex, GetCurrentThreadId());
  mutex->count = count;
  return _Thrd_success;
}

int __cdecl _Cnd_signal(_Cnd_t condition) {
  WakeConditionVariable(&condition->condition);
  return _Thrd_success;
}

int __cdecl _Cnd_broadcast(_Cnd_t condition) {
  WakeAllConditionVariable(&condition->condition);
  return _Thrd_success;
}

// Only std::notify_all_at_thread_exit registers here, and the module never calls it.
void __cdecl _Cnd_do_broadcast_at_thread_exit() {}

_Thrd_id_t __cdecl _Thrd_id() {
  return GetCurrentThreadId();
}

int __cdecl _Thrd_join(_Thrd_t thread, int* result) {
  if (WaitForSingleObjectEx(thread._Hnd, INFINITE, FALSE) == WAIT_FAILED) return _Thrd_error;
  if (result) {
    DWORD code = 0;
    if (!GetExitCodeThread(thread._Hnd, &code)) return _Thrd_error;
    *result = static_cast<int>(code);
  }
  return CloseHandle(thread._Hnd) ? _Thrd_success : _Thrd_error;
}

int __cdecl _Thrd_detach(_Thrd_t thread) {
  return CloseHandle(thread._Hnd) ? _Thrd_success : _Thrd_error;
}

}  // extern "C"
