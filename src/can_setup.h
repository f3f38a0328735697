// What setting up a CAN interface takes, for the board's can0 and the bench's
// CAN adapter alike: the two commands that bring the link up, and the names of
// the CAN interfaces there are, for the hint after "no such device"; which bus
// each is on, for the bench's check of the names given.
#pragma once

#include <cstddef>

// Runs "sudo ip link set IFACE type can bitrate BPS" and, when that could be run,
// "sudo ifconfig IFACE up", as argument vectors, no shell, with the program's
// stdin, stdout and stderr, waiting for each. Their results are not looked at; a
// sudo that cannot be run at all is said on stderr.
void bring_link_up(const char *iface, long bitrate);

// The CAN interfaces of /proc/net/dev (type 280 in /sys/class/net), joined by
// ", ", into names, leave_out (when given) not among them; "" when there are none.
void can_interfaces(char *names, size_t size, const char *leave_out = nullptr);

// The largest receive queue an ordinary user may give socket sock: twice
// net.core.rmem_max, where that is more than it has (a host whose maximum is
// below its default keeps the default). Best effort: a failure is said on
// stderr, and the socket works on with the queue it has.
void deepen_queue(int sock);

// When sysfs tells that the board's interface is on USB and the adapter's on SPI,
// one warning line on stderr that the two look swapped; nothing when either is
// on neither, or both are on SPI.
void warn_if_swapped(const char *board_iface, const char *peer_iface);
