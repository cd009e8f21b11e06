// vcruntime's part of std::exception: the message copy and release that std::exception's
// constructors and destructor call (tools/msvc/include/vcruntime_exception.h), and
// __std_terminate, which the compiler calls when an exception leaves a noexcept function.
#include <stdlib.h>
#include <string.h>

#include <exception>

extern "C" void __cdecl __std_exception_copy(const __std_exception_data* from,
                                             __std_exception_data* to) {
  if (!from->_DoFree || !from->_What) {
    to->_What = from->_What;
    to->_DoFree = false;
    return;
  }
  const size_t size = strlen(from->_What) + 1;
  char* copy = static_cast<char*>(malloc(size));
  // As vcruntime's: without memory the copy has no message, and what() says so.
  if (!copy) return;
  memcpy(copy, from->_What, size);
  to->_What = copy;
  to->_DoFree = true;
}

extern "C" void __cdecl __std_exception_destroy(__std_exception_data* data) {
  if (data->_DoFree) free(const_cast<char*>(data->_What));
  data->_What = nullptr;
  data->_DoFree = false;
}

extern "C" [[noreturn]] void __cdecl __std_terminate() {
  std::terminate();
}
