// Entry point: readies the CAN receiver and the RS485 sender, then polls the CAN
// socket and sends the RS485 test message once every 1,000,100 polls: forever,
// or for --cycles N send cycles and a verdict. It ends by itself after a failed
// set-up, when stdout is gone, or after the N-th send cycle; SIGINT and SIGTERM
// end it after a summary on stderr, by that signal itself, also when one comes
// while a run is ending by itself. Each line of the end waits up to 1 s for
// room on a stderr that would block (one that shares stdout's pipe, made
// non-blocking by the signal), so a stderr nobody reads cannot hold up the end.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <getopt.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include "can_receiver.h"
#include "counted.h"
#include "peer.h"
#include "peer_load.h"
#include "rs485_sender.h"

// Static, so that stdout never allocates.
static char stdout_buffer[BUFSIZ];

static const char program_name[] = "can-rs485-demo";

// Send cycles to run, from --cycles; 0: no end of its own.
static long cycles_wanted;
static const long most_cycles = 1000000000;

static const int stop_signals[] = {SIGINT, SIGTERM};
// The signal that asked the program to end; 0 until one came.
static volatile sig_atomic_t stop_signal;
// stdout's file status flags before the handlers were set; -1 when unknown.
static int stdout_flags = -1;

static const char usage[] =
    "Usage: can-rs485-demo [OPTION]...\n"
    "Shows that the CAN and RS485 buses of a Raspberry Pi add-on board work: brings\n"
    "the CAN interface up and prints every frame with identifier 0x123, and sends a\n"
    "fixed 8-byte test message on the RS485 line once per send cycle. It runs until\n"
    "it is stopped (Ctrl-C), or for --cycles N send cycles; then a summary of both\n"
    "buses goes to stderr.\n"
    "\n"
    "      --can IFACE       the CAN interface (default can0)\n"
    "      --bitrate BPS     its bit rate, 1 to 1000000 (default 250000)\n"
    "      --serial DEVICE   the serial port of the RS485 transceiver, the UART on\n"
    "                        GPIO 14/15: /dev/ttyS0 (the default) on a Pi 3, 4,\n"
    "                        400, Zero W, Zero 2 W or CM4; /dev/serial0 on a Pi\n"
    "                        1, 2, Zero (no W), CM1 or CM3; /dev/ttyAMA0 on a Pi\n"
    "                        5 or CM5\n"
    "      --gpio N          the transceiver's direction line, BCM numbering,\n"
    "                        0 to 63 (default 4)\n"
    "      --cycles N        end after N send cycles, 1 to 1000000000, with a\n"
    "                        verdict: exit status 0 when both buses passed, 3\n"
    "                        when one failed\n"
    "      --peer-can IFACE  test bench: a USB CAN adapter's interface on the same\n"
    "                        bus (can1); one numbered frame each way per send\n"
    "                        cycle, counted, and in the verdict\n"
    "      --peer-serial DEVICE\n"
    "                        test bench: the port of a USB RS485 adapter wired to\n"
    "                        A and B (/dev/ttyUSB0); it checks each message and\n"
    "                        replies, the board checks the reply\n"
    "      --peer-load PERCENT\n"
    "                        test bench under load, 1 to 100: after each exchange\n"
    "                        each bus of the bench carries numbered frames or\n"
    "                        blocks at PERCENT of its limit, 1 s each way; their\n"
    "                        counts, rates and losses go to the summary\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "\n"
    "Exit status: 0 when both buses passed (--cycles), 1 when a bus cannot be set up\n"
    "or stdout is gone, 2 on bad usage, 3 when a bus failed (--cycles). Stopped by\n"
    "SIGINT or SIGTERM, it ends by that signal after the summary.\n"
    "The board's set-up and what each message means: README.md in the program's\n"
    "source; man can-rs485-demo once the package is installed.\n";

// One line saying what is wrong, then where to look; the status of bad usage.
static int bad_usage(const char *format, ...) __attribute__((format(printf, 1, 2)));
static int bad_usage(const char *format, ...)
{
    va_list ap;
    fprintf(stderr, "%s: ", program_name);
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fprintf(stderr, "\nTry '%s --help'.\n", program_name);
    return 2;
}

// A decimal number from low to high, digits only.
static bool number_in(const char *text, long low, long high, long *value)
{
    long v = 0;
    if (*text == '\0')
        return false;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
        if (v > high)
            return false;
    }
    if (v < low)
        return false;
    *value = v;
    return true;
}

// What the kernel takes as an interface name (dev_valid_name).
static bool valid_interface_name(const char *name)
{
    size_t len = strlen(name);
    if (len == 0 || len >= IFNAMSIZ || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    for (const char *p = name; *p; p++)
        if (*p == '/' || *p == ':' || isspace((unsigned char)*p))
            return false;
    return true;
}

// The same character device under two names: /dev/serial0 is a link to the port.
static bool same_port(const char *a, const char *b)
{
    struct stat sa, sb;
    return strcmp(a, b) == 0 || (stat(a, &sa) == 0 && stat(b, &sb) == 0 && S_ISCHR(sa.st_mode) &&
                                 S_ISCHR(sb.st_mode) && sa.st_rdev == sb.st_rdev);
}

// The bench's adapters are not the board's own; -1 when they are not, else the
// status of bad usage. Once every option is read, so that their order does not matter.
static int peers_apart(void)
{
    if (peer_interface && strcmp(peer_interface, can_interface) == 0)
        return bad_usage("the peer interface '%s' is the board's own (--can): give the CAN "
                         "adapter's interface",
                         peer_interface);
    if (peer_serial_device && same_port(peer_serial_device, serial_device))
        return bad_usage("the peer port '%s' is the board's own (--serial): give the RS485 "
                         "adapter's port",
                         peer_serial_device);
    return -1;
}

// Reads the options into the settings of the two buses. Returns -1 to run, else
// the exit status (0 after --help or --version, 2 on bad usage).
static int read_options(int argc, char **argv)
{
    enum { opt_can = 256, opt_bitrate, opt_serial, opt_gpio, opt_cycles, opt_peer_can,
           opt_peer_serial, opt_peer_load };
    static const struct option options[] = {
        {"can", required_argument, nullptr, opt_can},
        {"bitrate", required_argument, nullptr, opt_bitrate},
        {"serial", required_argument, nullptr, opt_serial},
        {"gpio", required_argument, nullptr, opt_gpio},
        {"cycles", required_argument, nullptr, opt_cycles},
        {"peer-can", required_argument, nullptr, opt_peer_can},
        {"peer-serial", required_argument, nullptr, opt_peer_serial},
        {"peer-load", required_argument, nullptr, opt_peer_load},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    long value;
    int c;

    opterr = 0;  // the messages are ours, with the program's name rather than argv[0]
    while ((c = getopt_long(argc, argv, ":hV", options, nullptr)) != -1) {
        switch (c) {
        case opt_can:
        case opt_peer_can:
            if (!valid_interface_name(optarg))
                return bad_usage("invalid interface name '%s': give 1 to 15 bytes, without "
                                 "'/', ':' or white space",
                                 optarg);
            (c == opt_can ? can_interface : peer_interface) = optarg;
            break;
        case opt_bitrate:
            if (!number_in(optarg, 1, 1000000, &value))
                return bad_usage("invalid bit rate '%s': give a number from 1 to 1000000", optarg);
            can_bitrate = value;
            break;
        case opt_serial:
            if (*optarg == '\0')
                return bad_usage("invalid serial device '': give the path of a serial port");
            serial_device = optarg;
            break;
        case opt_peer_serial:
            if (*optarg == '\0')
                return bad_usage("invalid peer port '': give the path of the RS485 adapter's "
                                 "serial port");
            peer_serial_device = optarg;
            break;
        case opt_peer_load:
            if (!number_in(optarg, 1, 100, &value))
                return bad_usage("invalid load '%s': give a percent from 1 to 100", optarg);
            load_percent = value;
            break;
        case opt_gpio:
            if (!number_in(optarg, 0, 63, &value))
                return bad_usage("invalid GPIO '%s': give a number from 0 to 63", optarg);
            direction_gpio = (int)value;
            break;
        case opt_cycles:
            if (!number_in(optarg, 1, most_cycles, &value))
                return bad_usage("invalid number of cycles '%s': give a number from 1 to %ld",
                                 optarg, most_cycles);
            cycles_wanted = value;
            break;
        case 'h':
            fputs(usage, stdout);
            return 0;
        case 'V':
            printf("%s %s\n", program_name, PROGRAM_VERSION);
            return 0;
        case ':':
            return bad_usage("option '%s' requires an argument", argv[optind - 1]);
        default:
            // getopt_long sets optopt to 0 for a long option it does not know, to the
            // option's own value ('h', 'V') when a long option that takes none was
            // given one, and to the character of an unknown short option. Inside a
            // cluster such as "-xh" optind has not moved on, so argv[optind - 1] is
            // the argument before it: only optopt tells the cases apart.
            if (optopt == 0)
                return bad_usage("unrecognized option '%s'", argv[optind - 1]);
            if (optopt == 'h' || optopt == 'V')
                return bad_usage("option '%.*s' doesn't allow an argument",
                                 (int)strcspn(argv[optind - 1], "="), argv[optind - 1]);
            return bad_usage("invalid option -- '%c'", optopt);
        }
    }
    if (optind < argc)
        return bad_usage("unexpected argument '%s'", argv[optind]);
    if (load_percent && !peer_interface && !peer_serial_device)
        return bad_usage("--peer-load needs --peer-can or --peer-serial: the load runs between "
                         "the board and the adapters");
    return peers_apart();
}

static void on_stop(int sig)
{
    int saved = errno;  // the loop's check of stdout reports errno as a failed write left it
    stop_signal = sig;
    // The signal interrupts a write that waits for a reader who stopped reading,
    // but the next one (the rest of a countdown, an echo) would wait again. From
    // now on a write that cannot go out fails at once, and one that can still goes
    // out whole, so the prints counted are those stdout got. fcntl is
    // async-signal-safe; the flags are put back before the end.
    if (stdout_flags >= 0)
        fcntl(STDOUT_FILENO, F_SETFL, stdout_flags | O_NONBLOCK);
    errno = saved;
}

// SIGINT and SIGTERM end the loop, after its summary. Without SA_RESTART, so that
// a write to a stdout nobody reads returns. A signal ignored at start (nohup, a
// script's background job) stays ignored.
static void catch_stop_signals(void)
{
    stdout_flags = fcntl(STDOUT_FILENO, F_GETFL);
    for (int sig : stop_signals) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = on_stop;
        sigemptyset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}

// Both buses' totals, on stderr: the counts not said yet, then one line each
// (and with the bench, one a direction). An open exchange of the bench ends
// first, the direction line high again.
static void summary(void)
{
    PEER_End_Exchange();
    CAN_Last_Counts();
    RS485_Last_Counts();
    PEER_Last_Counts();
    CAN_Summary();
    RS485_Summary();
    PEER_Summary();
}

// The program's end, after what it had to say: by the stop signal that came,
// also one that came while the run was ending by itself (its summary, its
// verdict); with none, the exit status is status. 128 + n is returned only
// should the signal itself not end it.
static int end_run(int status)
{
    // From here a stop signal waits, and the check below cannot miss it.
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : stop_signals)
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    int sig = stop_signal;
    if (sig == 0)
        return status;
    // stdout's description may be shared (a terminal, the shell's pipe): it
    // leaves as it came. After the summary, which a stderr that is the same
    // stalled pipe would otherwise hold up for good.
    if (stdout_flags >= 0)
        fcntl(STDOUT_FILENO, F_SETFL, stdout_flags);
    // Ended by the signal itself, as the shell and systemd expect. The other one,
    // if it is waiting too, is dropped: its handler would make stdout
    // non-blocking again.
    for (int other : stop_signals)
        if (other != sig)
            signal(other, SIG_IGN);
    signal(sig, SIG_DFL);
    raise(sig);
    sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    return 128 + sig;
}

// The end of a send cycle: the transmission (the bench's line turned back to the
// board first, its frames and exchange right after), then the counts due at its end.
static void end_send_cycle(void)
{
    PEER_End_Exchange();
    RS485_Send();
    PEER_Send();
    RS485_Cycle();
    CAN_Cycle();
    PEER_Cycle();
    next_send_cycle();
}

// The end of a --cycles run: the summary, then each bus's verdict.
static int verdict(void)
{
    summary();
    bool can_passed = CAN_Verdict();
    bool serial_passed = RS485_Verdict();
    bool peers_passed = PEER_Verdict();
    return can_passed && serial_passed && peers_passed ? 0 : 3;
}

int main(int argc, char **argv)
{
    int x = 0;
    int y = 0;

    // With a block-buffered pipe or file the last frames would arrive only at the
    // end, or never when the program is killed: every line goes out when complete.
    setvbuf(stdout, stdout_buffer, _IOLBF, sizeof(stdout_buffer));

    int status = read_options(argc, argv);
    if (status >= 0)
        return status;

    if (CAN_INIT() != 0 || PEER_INIT(can_interface, can_bitrate, s) != 0 || RS485_INIT() != 0) {
        printf("INIT err");
        return 1;
    }
    catch_stop_signals();

    for (;;) {
        for (x = 0; x <= 10000; x++) {
            if (x == 10000) {
                // After its last send a --cycles run with the bench only waits for
                // the last exchange to end, looked at once a pass: stdout holds the
                // N cycles and nothing of the next. A cycle later at the latest.
                if (cycles_wanted != 0 && Number_Received == cycles_wanted) {
                    if (PEER_Load_Over() && (PEER_Exchange_Over() || ++y >= 100))
                        return end_run(verdict());
                } else if (y == 0 && !PEER_Load_Over()) {
                    // The next cycle begins once the load (--peer-load) is over.
                } else {
                    y++;
                    if (y == 1) {
                        printf("======================== NEW Data %d "
                               "=========================\r\n",
                               Number_Received);
                        printf("Count Down :");
                        fflush(stdout);
                    }
                    if (y % 20 == 0) {
                        printf("%d ", 6 - y / 20);
                        fflush(stdout);
                    }
                    if (y == 100) {
                        y = 0;
                        printf("\r\n");
                        end_send_cycle();
                    }
                }
            }
            CAN_Read();
            // With SIGPIPE ignored, or on a terminal that hung up, a write to stdout
            // fails instead of ending the program: nobody would see the output.
            // stdio keeps the error, and nothing after the failed write touches errno.
            // A signal that interrupted a write leaves the error too: the signal
            // decides. Unlocked: one thread, and this runs on every poll.
            if (stop_signal || ferror_unlocked(stdout)) {
                if (stop_signal == 0)
                    say_line("write to stdout failed: %s", strerror(errno));
                summary();
                return end_run(1);
            }
        }
        // The send comes at the last poll of a pass: this is right after its poll.
        if (cycles_wanted != 0 && Number_Received == cycles_wanted && PEER_Exchange_Over() &&
            PEER_Load_Over())
            return end_run(verdict());
    }
}
