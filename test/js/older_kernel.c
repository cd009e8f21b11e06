/* A preloaded library that makes the kernel's link dumps look as an older kernel sends them, and
 * can answer the ethtool ioctl in its place, so that the add-on's fallbacks for those kernels
 * run in a real Node.js against the real kernel and sysfs.
 *
 *   every RTM_NEWLINK received through recvmmsg loses its IFLA_PERM_ADDRESS (sent from Linux 5.6
 *   on), IFLA_PARENT_DEV_NAME and IFLA_PARENT_DEV_BUS_NAME (from 5.14 on) attributes;
 *   QUON_TEST_ETHTOOL=refuse    ETHTOOL_GPERMADDR fails with EOPNOTSUPP, as for a driver or a
 *                               sandbox that does not allow it;
 *   QUON_TEST_ETHTOOL=NAME=HEX  ETHTOOL_GPERMADDR of link NAME (of every link for "*") gives the
 *                               6 bytes of HEX (12 digits), as for a card whose current address
 *                               was changed;
 *   otherwise the kernel answers the ioctl.
 *
 * Each stripped attribute and each answered ioctl is counted on stderr at exit, so that a test
 * knows the fallbacks were needed and used. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

static unsigned long stripped;
static unsigned long answered;

static void report(void) __attribute__((destructor));
static void report(void) {
  fprintf(stderr, "older kernel: %lu attributes stripped, %lu ioctls answered\n", stripped,
          answered);
}

static int isNewer(unsigned short type) {
  type &= NLA_TYPE_MASK;
  return type == IFLA_PERM_ADDRESS || type == IFLA_PARENT_DEV_NAME ||
         type == IFLA_PARENT_DEV_BUS_NAME;
}

/* Removes the newer attributes from the link message at `header`, in place; returns its length. */
static unsigned stripMessage(struct nlmsghdr* header) {
  if (header->nlmsg_type != RTM_NEWLINK ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg))) {
    return header->nlmsg_len;
  }
  char* start = (char*)IFLA_RTA((struct ifinfomsg*)NLMSG_DATA(header));
  char* end = (char*)header + header->nlmsg_len;
  char* kept = start;
  for (char* at = start; end - at >= (long)sizeof(struct rtattr);) {
    struct rtattr* attribute = (struct rtattr*)at;
    size_t size = RTA_ALIGN(attribute->rta_len);
    if (attribute->rta_len < sizeof(struct rtattr) || size > (size_t)(end - at)) size = end - at;
    if (isNewer(attribute->rta_type)) {
      ++stripped;
    } else {
      memmove(kept, at, size);
      kept += size;
    }
    at += size;
  }
  header->nlmsg_len = (unsigned)(kept - (char*)header);
  return header->nlmsg_len;
}

int recvmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags,
             struct timespec* timeout) {
  static int (*real)(int, struct mmsghdr*, unsigned int, int, struct timespec*);
  if (!real) real = dlsym(RTLD_NEXT, "recvmmsg");
  int received = real(fd, messages, count, flags, timeout);
  for (int i = 0; i < received; ++i) {
    char* data = messages[i].msg_hdr.msg_iov[0].iov_base;
    unsigned length = messages[i].msg_len;
    if (length > messages[i].msg_hdr.msg_iov[0].iov_len) continue; /* cut: left as it came */
    unsigned kept = 0;
    for (unsigned at = 0; length - at >= sizeof(struct nlmsghdr);) {
      struct nlmsghdr* header = (struct nlmsghdr*)(data + at);
      unsigned original = header->nlmsg_len;
      if (original < sizeof(struct nlmsghdr) || original > length - at) break;
      at += NLMSG_ALIGN(original);
      unsigned size = NLMSG_ALIGN(stripMessage(header));
      memmove(data + kept, header, size);
      kept += size;
    }
    messages[i].msg_len = kept;
  }
  return received;
}

int ioctl(int fd, unsigned long request, ...) {
  static int (*real)(int, unsigned long, ...);
  if (!real) real = dlsym(RTLD_NEXT, "ioctl");
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  const char* mode = getenv("QUON_TEST_ETHTOOL");
  struct ifreq* interface = argument;
  if (request != SIOCETHTOOL || !mode || !interface ||
      ((struct ethtool_perm_addr*)interface->ifr_data)->cmd != ETHTOOL_GPERMADDR) {
    return real(fd, request, argument);
  }
  ++answered;
  if (strcmp(mode, "refuse") == 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const char* equals = strchr(mode, '=');
  const int everyLink = equals && equals - mode == 1 && mode[0] == '*';
  if (!equals || (!everyLink && ((size_t)(equals - mode) != strlen(interface->ifr_name) ||
                                 strncmp(mode, interface->ifr_name, equals - mode) != 0))) {
    --answered;
    return real(fd, request, argument);
  }
  struct ethtool_perm_addr* address = (struct ethtool_perm_addr*)interface->ifr_data;
  if (address->size < 6) {
    errno = E2BIG;
    return -1;
  }
  address->size = 6;
  for (int i = 0; i < 6; ++i) {
    unsigned byte = 0;
    sscanf(equals + 1 + 2 * i, "%2x", &byte);
    address->data[i] = (unsigned char)byte;
  }
  return 0;
}
