// One owner for a descriptor the Linux readers open: closed when the reader's call ends, however
// it ends, so that the module keeps no descriptor between calls.
#pragma once

#include <unistd.h>

// Owns one open file descriptor (or none, when given a negative one).
class FileDescriptor {
 public:
  explicit FileDescriptor(int descriptor) : fd(descriptor) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }

  int get() const { return fd; }

 private:
  int fd;
};
