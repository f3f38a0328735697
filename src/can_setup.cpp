#include "can_setup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <spawn.h>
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

void can_interfaces(char *names, size_t size)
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
        int w = snprintf(names + used, size - used, "%s%s", used ? ", " : "", name);
        if (w < 0 || (size_t)w >= size - used)
            break;
        used += (size_t)w;
    }
}
