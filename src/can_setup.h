// What setting up a CAN interface takes, for the board's can0 and the bench's
// CAN adapter alike: the two commands that bring the link up, and the names of
// the CAN interfaces there are, for the hint after "no such device".
#pragma once

#include <cstddef>

// Runs "sudo ip link set IFACE type can bitrate BPS" and, when that could be run,
// "sudo ifconfig IFACE up", as argument vectors, no shell, with the program's
// stdin, stdout and stderr, waiting for each. Their results are not looked at; a
// sudo that cannot be run at all is said on stderr.
void bring_link_up(const char *iface, long bitrate);

// The CAN interfaces of /proc/net/dev (type 280 in /sys/class/net), joined by
// ", ", into names; "" when there are none.
void can_interfaces(char *names, size_t size);
