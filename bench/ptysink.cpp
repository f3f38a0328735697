// ptysink OUTFILE COMMAND [ARG...]: runs COMMAND with its stdout and stderr on a new
// pseudo-terminal and copies everything written there into OUTFILE, the way a
// terminal emulator reads its side: a sink that behaves like a console. The
// terminal keeps its default settings, so LF reaches OUTFILE as CR LF.
// Prints "pid N" (the command's) on stdout at once; ends when the command has
// ended and the terminal is drained, with the command's exit status.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s OUTFILE COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        perror(argv[1]);
        return 1;
    }
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) {
        perror("pty");
        return 1;
    }
    const char *slave_name = ptsname(master);
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0) {
        // A session of its own, so the terminal becomes its controlling one.
        setsid();
        int slave = open(slave_name, O_RDWR);
        if (slave < 0) {
            perror(slave_name);
            _exit(127);
        }
        dup2(slave, 1);
        dup2(slave, 2);
        close(slave);
        close(master);
        close(out);
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    printf("pid %d\n", (int)child);
    fflush(stdout);

    static char buf[65536];
    for (;;) {
        ssize_t n = read(master, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        // EIO: the last holder of the terminal's other side has closed it.
        if (n <= 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                perror(argv[1]);
                return 1;
            }
            done += w;
        }
    }
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}
