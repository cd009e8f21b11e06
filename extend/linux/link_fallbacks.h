// Where a kernel that sends no IFLA_PERM_ADDRESS (before Linux 5.6) or IFLA_PARENT_DEV_NAME and
// IFLA_PARENT_DEV_BUS_NAME (before 5.14) tells the same facts of a link: the ethtool ioctl that
// `ethtool -P` uses, and the link's sysfs entry.
//
// Each gives what the attribute gives on a newer kernel, byte for byte, so that the adapter order
// and the address, and so the identifier, are the same on every kernel.
#pragma once

#include "link_messages.h"

// Sets `*link`'s permanent address from ETHTOOL_GPERMADDR, asked of the kernel through `socket`
// (any socket of the link's network namespace); leaves it as it is when the kernel gives none.
void findPermanentAddressByEthtool(int socket, LinkDescription* link);

// Sets `*link`'s parent device and bus from `classNet` (the sysfs folder of network links,
// /sys/class/net): the name its `device` entry leads to, and the bus its `subsystem` entry leads
// to (none for a parent that belongs to a class, not a bus); leaves them as they are when the
// link has no such entry there, or when the entry there is another namespace's link (its
// `ifindex` is not the link's).
void findParentDeviceInSysfs(const char* classNet, LinkDescription* link);
