/* Runs a program under a seccomp filter that answers the faccessat2 system call with EPERM, as
 * container engines from before 2021 did for programs built on glibc 2.33 or later (their
 * profiles did not know the call yet), while every other call, open and read included, works.
 *
 *   deny_faccessat2 PROGRAM [ARGUMENT...]
 *
 * Exits 125 when the filter cannot be installed or does not act, else becomes PROGRAM. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#define FACCESSAT2 439 /* the same number on every architecture */

int main(int argc, char** argv) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FACCESSAT2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  if (argc < 2) return 125;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    perror("deny_faccessat2: seccomp");
    return 125;
  }
  if (syscall(FACCESSAT2, AT_FDCWD, "/", R_OK, AT_EACCESS) != -1 || errno != EPERM) {
    fputs("deny_faccessat2: faccessat2 is not refused\n", stderr);
    return 125;
  }
  execvp(argv[1], argv + 1);
  perror(argv[1]);
  return 127;
}
