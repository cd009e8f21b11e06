// Thread names for Linux: the kernel keeps 15 characters and the NUL (the "comm" of the task).
#include "../thread_name.h"

#include <pthread.h>

void nameCurrentThread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}
