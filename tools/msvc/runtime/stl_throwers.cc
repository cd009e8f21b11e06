// The STL's separately compiled throwers (msvcp140's _X* functions, _Throw_Cpp_error and
// _Throw_C_error) and the system_error message table, which a /MT build would take from
// libcpmt.lib: the headers call them so that the throw itself is not inlined everywhere.
#include <stdlib.h>

#include <new>
#include <stdexcept>
#include <system_error>
#include <xthreads.h>

namespace std {

[[noreturn]] void __cdecl _Xbad_alloc() {
  throw bad_alloc();
}
[[noreturn]] void __cdecl _Xinvalid_argument(const char* message) {
  throw invalid_argument(message);
}
[[noreturn]] void __cdecl _Xlength_error(const char* message) {
  throw length_error(message);
}
[[noreturn]] void __cdecl _Xout_of_range(const char* message) {
  throw out_of_range(message);
}
[[noreturn]] void __cdecl _Xoverflow_error(const char* message) {
  throw overflow_error(message);
}
[[noreturn]] void __cdecl _Xruntime_error(const char* message) {
  throw runtime_error(message);
}

// The messages of the error conditions the STL's thread layer reports; any other code gets the
// generic text, as msvcp140 gives for codes it does not know.
const char* __cdecl _Syserror_map(int code) {
  switch (static_cast<errc>(code)) {
    case errc::device_or_resource_busy:
      return "device or resource busy";
    case errc::invalid_argument:
      return "invalid argument";
    case errc::no_such_process:
      return "no such process";
    case errc::not_enough_memory:
      return "not enough memory";
    case errc::operation_not_permitted:
      return "operation not permitted";
    case errc::resource_deadlock_would_occur:
      return "resource deadlock would occur";
    case errc::resource_unavailable_try_again:
      return "resource unavailable try again";
    default:
      return "unknown error";
  }
}

// `code` is one of the STL's _DEVICE_OR_RESOURCE_BUSY ... _RESOURCE_UNAVAILABLE_TRY_AGAIN.
[[noreturn]] void __cdecl _Throw_Cpp_error(int code) {
  static constexpr errc codes[] = {errc::device_or_resource_busy,
                                   errc::invalid_argument,
                                   errc::no_such_process,
                                   errc::not_enough_memory,
                                   errc::operation_not_permitted,
                                   errc::resource_deadlock_would_occur,
                                   errc::resource_unavailable_try_again};
  if (code < 0 || code >= static_cast<int>(sizeof codes / sizeof codes[0])) abort();
  throw system_error(make_error_code(codes[code]));
}

// A _Thrd_* result other than success, as the exception the STL's callers document.
[[noreturn]] void __cdecl _Throw_C_error(int code) {
  switch (code) {
    case _Thrd_nomem:
    case _Thrd_timedout:
      _Throw_Cpp_error(_RESOURCE_UNAVAILABLE_TRY_AGAIN);
    case _Thrd_busy:
      _Throw_Cpp_error(_DEVICE_OR_RESOURCE_BUSY);
    case _Thrd_error:
      _Throw_Cpp_error(_INVALID_ARGUMENT);
    default:
      abort();
  }
}

}  // namespace std
