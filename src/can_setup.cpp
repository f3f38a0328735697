// Setting up a CAN interface: the two commands that bring it up, the interfaces, their buses.
#include "can_setup.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "system_files.h"

// Runs argv[0] from PATH with the program's stdin, stdout and stderr, and waits
// for it. An argument vector, not a shell: the interface name given on the
// command line is one word, whatever characters it holds.
// Returns false when it could not be run, after saying why on stderr.
static bool run_command(const char *const argv[])
{
    pid_t pid;
    fflush(stdout);
    int error = posix_spawnp(&pid, argv[0], nullptr, nullptr, (char *const *)argv, environ);
    if (error != 0) {
        fprintf(stderr, "could not run %s: %s\n", argv[0], strerror(error));
        return false;
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    return true;
}

void bring_link_up(const char *iface, long bitrate)
{
    // The bitrate can only be set while the link is down; when it is already up the
    // first command fails with "Device or resource busy" and the link keeps its rate.
    // Their results are left unread on purpose: set-up goes on whatever they return.
    char rate[24];
    snprintf(rate, sizeof(rate), "%ld", bitrate);
    const char *set_bitrate[] = {"sudo", "ip",  "link",    "set", iface,
                                 "type", "can", "bitrate", rate,  nullptr};
    const char *link_up[] = {"sudo", "ifconfig", iface, "up", nullptr};
    if (run_command(set_bitrate))
        run_command(link_up);
}

void can_interfaces(char *names, size_t size, const char *leave_out)
{
    static char list[16384];
    size_t used = 0;
    names[0] = '\0';
    read_text("/proc/net/dev", list, sizeof(list));
    // One interface a line, "  name: counters...", after two lines of headings.
    for (char *line = strtok(list, "\n"); line; line = strtok(nullptr, "\n")) {
        char *colon = strchr(line, ':');
        if (!colon)
            continue;
        *colon = '\0';
        char *name = line + strspn(line, " ");
        char path[64], type[16];
        snprintf(path, sizeof(path), "/sys/class/net/%s/type", name);
        read_text(path, type, sizeof(type));
        if (strcmp(type, "280\n") != 0)  // ARPHRD_CAN
            continue;
        if (leave_out && strcmp(name, leave_out) == 0)
            continue;
        int w = snprintf(names + used, size - used, "%s%s", used ? ", " : "", name);
        if (w < 0 || (size_t)w >= size - used)
            break;
        used += (size_t)w;
    }
}

// True when a directory of path is the bus's, a number after its name: usb1, spi0.0.
static bool through_bus(const char *path, const char *bus)
{
    size_t n = strlen(bus);
    for (const char *p = strchr(path, '/'); p; p = strchr(p + 1, '/'))
        if (strncmp(p + 1, bus, n) == 0 && isdigit((unsigned char)p[1 + n]))
            return true;
    return false;
}

enum can_bus { bus_unknown, bus_spi, bus_usb };

// The bus of the interface's controller, by its device's path in sysfs: a
// controller on the header hangs on an SPI bus, an adapter on a USB bus (one
// with an SPI controller inside too). PCI, virtual (vcan) or no device: unknown.
static can_bus bus_of(const char *iface)
{
    char link[64];
    static char path[PATH_MAX];
    snprintf(link, sizeof(link), "/sys/class/net/%s/device", iface);
    if (!realpath(link, path))
        return bus_unknown;
    if (through_bus(path, "usb"))
        return bus_usb;
    return through_bus(path, "spi") ? bus_spi : bus_unknown;
}

void warn_if_swapped(const char *board_iface, const char *peer_iface)
{
    if (bus_of(board_iface) != bus_usb || bus_of(peer_iface) != bus_spi)
        return;
    fprintf(stderr, "%s (--can) is on USB and %s (--peer-can) on SPI: swapped? The board's "
                    "controller is the one on SPI, the adapter the one on USB: --can %s "
                    "--peer-can %s\n",
            board_iface, peer_iface, peer_iface, board_iface);
}

void deepen_queue(int sock)
{
    long rmem_max = proc_number("/proc/sys/net/core/rmem_max");
    int rcvbuf = 0;
    socklen_t len = sizeof(rcvbuf);
    // The kernel doubles what is asked for, and takes at most rmem_max; a host
    // whose maximum is below its default would otherwise get a smaller queue.
    if (rmem_max > 0 && getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) == 0 &&
        rmem_max * 2 > rcvbuf) {
        int want = rmem_max > 0x3fffffff ? 0x3fffffff : (int)rmem_max;
        if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &want, sizeof(want)) < 0)
            perror("setsockopt SO_RCVBUF failed");
    }
}
