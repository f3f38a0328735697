// The CAN link and bus as the kernel reports them, said on stderr: the link's
// bit rate and state at start (rtnetlink, served by the fake), and error frames
// during the run (queued by the fake as the kernel would). Stdout must stay
// exactly the schedule and the data frames' prints.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <linux/can/netlink.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <sys/mman.h>
#include <unistd.h>

#include "can_link.h"
#include "netlink_message.h"
#include "support.h"

namespace {

const Env board = {{"FAKE_GPIOCHIPS", "0=pinctrl-bcm2835"}};

std::string state_line(const std::string &state, const std::string &counters = "")
{
    return "can0: the controller is " + state + counters + ": " + check_the_bus + "\n";
}

std::string bus_off(const std::string &counters = "")
{
    return "can0: the controller is BUS-OFF" + counters +
           ": it stays off the bus until restarted: sudo ip link set can0 type can restart, "
           "or have the kernel restart it (sudo ip link set can0 down, then sudo ip link set "
           "can0 up type can restart-ms 100); " +
           check_the_bus + "\n";
}

// The first line (which says all so far) has the reason; the later ones are numbers only.
std::string overflows(unsigned long n, unsigned long long in_all)
{
    return "can0: " + std::to_string(n) + " controller overflow" + (n == 1 ? "" : "s") + ", " +
           std::to_string(in_all) + " in all" +
           (in_all == n ? ": frames were lost in the controller, before the kernel saw them (a "
                          "busy Pi, a slow SPI clock, a bus too full for the controller)"
                        : "") +
           "\n";
}

std::string bus_errors(unsigned long n, unsigned long long in_all)
{
    return "can0: " + std::to_string(n) + " bus error" + (n == 1 ? "" : "s") + ", " +
           std::to_string(in_all) + " in all" + (in_all == n ? ": " + check_the_bus : "") + "\n";
}

const std::string restarted = "can0: the controller restarted: it is ERROR-ACTIVE again\n";
const std::string active_again = "can0: the controller is ERROR-ACTIVE again\n";

// stdout and stderr as one stream, so that where a line falls shows which poll
// said it; until `last` is there.
std::string merged_output(Env env, const std::string &last, const Launch &launch = Launch())
{
    Pty pty;
    Launch how = launch;
    how.stderr_to_stdout = true;
    env.insert(board.begin(), board.end());
    env["FAKE_TTY"] = pty.path;
    Demo demo(env, how);
    EXPECT_TRUE(demo.wait_for(last, 120000)) << demo.stdout_text;
    demo.stop();
    return demo.stdout_through(last);
}

struct ErrorFrameCase {
    const char *name;
    const char *inject;  // FAKE_INJECT: error frames, then data frames
    std::string out;     // stdout and stderr merged, up to the first countdown
};

TEST(Bus, ErrorFramesAreSaidOnStderrAndNeverPrinted)
{
    // An error frame's identifier holds its classes (linux/can/error.h), its data
    // the details: data[1] the controller's problem, data[6] and data[7] the
    // transmit and receive error counters (with CAN_ERR_CNT).
    const std::string end = banner(0) + "Count Down :";
    const ErrorFrameCase cases[] = {
        {"error_passive_rx_128", "5!20000204:0010000000000080,6",
         start_text() + state_line("ERROR-PASSIVE", " (error counters: rx 128, tx 0)") + injected(6) +
             end},
        {"error_passive_tx_136", "5!20000204:0020000000008800,6",
         start_text() + state_line("ERROR-PASSIVE", " (error counters: rx 0, tx 136)") + injected(6) +
             end},
        {"error_warning_without_counters", "5!20000004:0004000000000000,6",
         start_text() + state_line("ERROR-WARNING") + injected(6) + end},
        {"warning_passive_and_back", "5!20000004:0008000000000000,6!20000004:0030000000000000,"
                                     "7!20000204:0040000000001000,8",
         start_text() + state_line("ERROR-WARNING") + state_line("ERROR-PASSIVE") +
             "can0: the controller is ERROR-ACTIVE again (error counters: rx 0, tx 16)\n" +
             injected(8) + end},
        // A state is said when it changes, not each time a frame repeats it.
        {"same_state_twice", "5!20000204:0010000000000080,6!20000204:0010000000000081,7",
         start_text() + state_line("ERROR-PASSIVE", " (error counters: rx 128, tx 0)") + injected(7) +
             end},
        {"error_active_at_start_is_no_news", "5!20000004:0040000000000000,6",
         start_text() + injected(6) + end},
        {"bus_off_then_restarted", "5!20000040:0000000000000000,6!20000100:0000000000000000,7",
         start_text() + bus_off() + restarted + injected(7) + end},
        {"restarted_then_passive_again",
         "5!20000040:0000000000000000,6!20000100:0000000000000000,7!20000004:0010000000000000,8",
         start_text() + bus_off() + restarted + state_line("ERROR-PASSIVE") + injected(8) + end},
        {"overflow", "5!20000004:0001000000000000,6", start_text() + overflows(1, 1) + injected(6) + end},
        {"bus_error_stuff", "5!20000088:0000040000000000,6",
         start_text() + bus_errors(1, 1) + injected(6) + end},
        {"protocol_violation_alone", "5!20000008:0000020000000000,6",
         start_text() + bus_errors(1, 1) + injected(6) + end},
        {"no_ack", "5!20000020:0000000000000000,6", start_text() + bus_errors(1, 1) + injected(6) + end},
        {"transceiver", "5!20000010:0000000004000000,6",
         start_text() + bus_errors(1, 1) + injected(6) + end},
        // One frame with all a controller's news at once: the state, then the count.
        {"state_and_bus_error_in_one", "5!2000028C:0010020000000080,6",
         start_text() + state_line("ERROR-PASSIVE", " (error counters: rx 128, tx 0)") +
             bus_errors(1, 1) + injected(6) + end},
        // Only RX_PASSIVE and the overflow: the overflow is counted beside the state.
        {"passive_and_overflow_in_one", "5!20000004:0011000000000000,6",
         start_text() + state_line("ERROR-PASSIVE") + overflows(1, 1) + injected(6) + end},
        // A frame with only an overflow says nothing of the state: still ERROR-PASSIVE.
        {"overflow_after_passive", "5!20000004:0010000000000000,6!20000004:0001000000000000,7",
         start_text() + state_line("ERROR-PASSIVE") + overflows(1, 1) + injected(7) + end},
        // After a restart the controller is ERROR-ACTIVE: a second bus-off is news.
        {"bus_off_restarted_bus_off_again",
         "5!20000040:0000000000000000,6!20000100:0000000000000000,7!20000040:0000000000000000,8",
         start_text() + bus_off() + restarted + bus_off() + injected(8) + end},
        // A failed read leaves the last frame read in the buffer: it is not news again.
        {"restarted_then_reads_failing", "5!20000100:0000000000000000,6=100,7=100,8=100,9",
         start_text() + restarted + "can0: Network is down\n" + injected(9) + end},
        // Lost arbitration and a transmit timeout are a sender's; this program sends nothing.
        {"a_senders_news", "5!20000002:0300000000000000,6!20000001:0000000000000000,7",
         start_text() + injected(7) + end},
    };
    for (const ErrorFrameCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merged_output({{"FAKE_INJECT", c.inject}}, end), c.out);
    }
}

const long cycle = 1000100;  // polls in a send cycle

TEST(Bus, OverflowsAreSaidAtMostOncePerSendCycle)
{
    // The first at once; the two right after it wait past the end of that send
    // cycle to the end of the next, and are said then with the one of that cycle,
    // though no further overflow comes.
    const std::string overflow = "!20000004:0001000000000000";
    const std::string out = merged_output(
        {{"FAKE_INJECT", "5" + overflow + ",6" + overflow + ",7" + overflow + ",8," +
                             std::to_string(cycle + 5) + overflow}},
        overflows(3, 4));
    EXPECT_EQ(out, start_text() + overflows(1, 1) + injected(8) + banner(0) + cycle_text() +
                       banner(1) + cycle_text() + overflows(3, 4));
}

TEST(Bus, BusErrorsAreSaidOncePerSendCycleWithTheirTotal)
{
    // A bus at the wrong bit rate sends them without end. The first is said at
    // once with what to check; a burst across the end of that send cycle is said
    // whole at the end of the next; one across the end of that cycle in two parts,
    // a cycle apart, the second though none follows it.
    const std::string frame = "!20000088:0000040000000000";
    const std::string out = merged_output(
        {{"FAKE_INJECT", "100" + frame + ",101,1000000" + frame + "*20001," +
                             std::to_string(2 * cycle - 50) + frame + "*100"}},
        bus_errors(50, 20102));
    EXPECT_EQ(out, start_text() + bus_errors(1, 1) + injected(101) + banner(0) + cycle_text() +
                       banner(1) + cycle_text() + bus_errors(20051, 20052) + banner(2) +
                       cycle_text() + bus_errors(50, 20102));
}

struct LinkCase {
    const char *name;
    const char *link;  // FAKE_LINK
    std::vector<std::string> args;
    std::string err;   // whole stderr
};

TEST(Link, AtStartTheKernelsViewIsSaidWhereItExplainsMissingFrames)
{
    const std::string other_rate =
        "can0: the link runs at 500000 bit/s, not 250000: a link that is up keeps its bit rate. "
        "To set 250000, take it down first (sudo ip link set can0 down) and start again; to "
        "follow the link, --bitrate 500000\n";
    const LinkCase cases[] = {
        {"healthy", "kind=can,bitrate=250000,state=0,berr=0/0", {}, ""},
        // QEMU's CTU CAN FD: STOPPED beside a link that is up and receiving.
        {"stopped_but_up", "kind=can,bitrate=250000,state=4", {}, ""},
        // The kernel takes up to 5% off when the controller's clock cannot make it.
        {"5_percent_off", "kind=can,bitrate=262500,state=0", {}, ""},
        {"just_over_5_percent_off", "kind=can,bitrate=262501,state=0", {},
         "can0: the link runs at 262501 bit/s, not 250000: a link that is up keeps its bit rate. "
         "To set 250000, take it down first (sudo ip link set can0 down) and start again; to "
         "follow the link, --bitrate 262501\n"},
        {"5_percent_under", "kind=can,bitrate=237500,state=0", {}, ""},
        {"just_under_5_percent_off", "kind=can,bitrate=237499,state=0", {},
         "can0: the link runs at 237499 bit/s, not 250000: a link that is up keeps its bit rate. "
         "To set 250000, take it down first (sudo ip link set can0 down) and start again; to "
         "follow the link, --bitrate 237499\n"},
        {"another_bit_rate", "kind=can,bitrate=500000,state=0", {}, other_rate},
        {"the_bit_rate_given", "kind=can,bitrate=500000,state=0", {"--bitrate", "500000"}, ""},
        // The kernel's answer for a CAN FD link with its data bit rate is past 1 KiB.
        {"can_fd_link", "kind=can,bitrate=500000,dbitrate=2000000,state=0,berr=0/0",
         {"--bitrate", "500000"}, ""},
        {"error_warning", "kind=can,bitrate=250000,state=1,berr=0/96", {},
         state_line("ERROR-WARNING", " (error counters: rx 96, tx 0)")},
        {"error_passive", "kind=can,bitrate=250000,state=2,berr=130/5", {},
         state_line("ERROR-PASSIVE", " (error counters: rx 5, tx 130)")},
        {"bus_off", "kind=can,bitrate=250000,state=3", {}, bus_off()},
        {"bit_rate_and_state", "kind=can,bitrate=500000,state=2", {},
         other_rate + state_line("ERROR-PASSIVE")},
        {"sleeping", "kind=can,bitrate=250000,state=5", {}, ""},
        {"no_can_data", "kind=vcan", {}, ""},
        {"query_refused", "errno=1", {},
         "can0: reading the link's bit rate and state failed: Operation not permitted\n"},
    };
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        Env env = board;
        env["FAKE_TTY"] = pty.path;
        env["FAKE_LINK"] = c.link;
        env["FAKE_INJECT"] = "7";
        Launch how;
        how.args = c.args;
        Demo demo(env, how);
        ASSERT_TRUE(demo.wait_for("Count Down :")) << demo.stdout_text << demo.stderr_text;
        demo.stop();
        EXPECT_EQ(demo.stdout_text.substr(demo.stdout_text.find("this is")),
                  "this is a can receive demo\r\nset wiringPi lib success  !!! \r\n" +
                      injected(7) + banner(0) + "Count Down :");
        EXPECT_EQ(demo.stderr_text, c.err);
    }
}

TEST(Link, ALinkDownAfterSetUpIsSaidOnceWithTheCommandThatBringsItUp)
{
    // bind marks a socket on a link that is down: its first read fails with
    // ENETDOWN (100). Said once, with the cause; a later outage is said again.
    auto bring_up = [](const std::string &type) {
        return "can0: Network is down: the set-up commands did not bring the link up (sudo "
               "refused, or asked for a password); bring it up: sudo ip link set can0 up" +
               type + "\n";
    };
    const struct {
        const char *name;
        Env env;
        std::string at_start;    // during set-up
        std::string first_read;  // at the first poll
        std::vector<std::string> args = {};
    } cases[] = {
        {"can_link", {{"FAKE_LINK", "kind=can,bitrate=250000,state=4,down"}},
         "can0: Network is down: the set-up commands did not bring the link up (sudo refused, or "
         "asked for a password); bring it up: sudo ip link set can0 up type can bitrate 250000\n",
         ""},
        // The command names the rate asked for, whatever the link has or lacks; a
        // link that is down says nothing more of its rate.
        {"can_link_without_a_bit_rate", {{"FAKE_LINK", "kind=can,state=4,down"}},
         bring_up(" type can bitrate 250000"), ""},
        {"can_link_at_another_rate", {{"FAKE_LINK", "kind=can,bitrate=500000,state=4,down"}},
         bring_up(" type can bitrate 250000"), ""},
        {"another_rate_given", {{"FAKE_LINK", "kind=can,bitrate=500000,state=4,down"}},
         bring_up(" type can bitrate 125000"), "", {"--bitrate", "125000"}},
        {"vcan", {{"FAKE_LINK", "kind=vcan,down"}},
         "can0: Network is down: the set-up commands did not bring the link up (sudo refused, or "
         "asked for a password); bring it up: sudo ip link set can0 up\n",
         ""},
        // Without the kernel's word, the read says it as ever.
        {"query_failed", {{"FAKE_FAIL_NETLINK", "93"}},
         "can0: reading the link's bit rate and state failed: Protocol not supported\n",
         "can0: Network is down\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Env env = c.env;
        env["FAKE_INJECT"] = "1=100,30,40=100";
        Launch how;
        how.args = c.args;
        const std::string out = merged_output(env, "Count Down :", how);
        EXPECT_EQ(out.substr(out.find("this is")),
                  "this is a can receive demo\r\n" + c.at_start +
                      "set wiringPi lib success  !!! \r\n" + c.first_read + injected(30) +
                      "can0: Network is down\n" + banner(0) + "Count Down :");
    }
}

// The parser alone, on answers the fake does not give: what it must pass over.
struct Answer {
    alignas(NLMSG_ALIGNTO) char buf[2048] = {};
    size_t len = 0;

    struct nlmsghdr *add(int type, uint32_t seq, size_t header)
    {
        struct nlmsghdr *nh = (struct nlmsghdr *)(buf + len);
        nh->nlmsg_type = (unsigned short)type;
        nh->nlmsg_seq = seq;
        nh->nlmsg_len = (uint32_t)NLMSG_LENGTH(header);
        return nh;
    }
    void done(struct nlmsghdr *nh) { len += NLMSG_ALIGN(nh->nlmsg_len); }
};

// A CAN link's RTM_NEWLINK, its data put before its kind as a kernel may.
void can_link_message(Answer &a, uint32_t seq, unsigned flags, const char *kind = "can")
{
    struct nlmsghdr *nh = a.add(RTM_NEWLINK, seq, sizeof(struct ifinfomsg));
    ((struct ifinfomsg *)NLMSG_DATA(nh))->ifi_flags = flags;
    struct rtattr *info = put_attr(nh, IFLA_LINKINFO, nullptr, 0);
    struct rtattr *data = put_attr(nh, IFLA_INFO_DATA, nullptr, 0);
    struct can_bittiming t = {};
    t.bitrate = 125000;
    put_attr(nh, IFLA_CAN_BITTIMING, &t, sizeof(t));
    uint32_t state = CAN_STATE_ERROR_PASSIVE;
    put_attr(nh, IFLA_CAN_STATE, &state, sizeof(state));
    struct can_berr_counter c = {3, 200};
    put_attr(nh, IFLA_CAN_BERR_COUNTER, &c, sizeof(c));
    end_nest(nh, data);
    put_attr(nh, IFLA_INFO_KIND, kind, strlen(kind) + 1);
    end_nest(nh, info);
    a.done(nh);
}

TEST(Link, TheKernelsAnswerIsReadWhateverComesAroundIt)
{
    struct can_link link;
    {
        SCOPED_TRACE("another request's answer first, data before kind");
        Answer a;
        can_link_message(a, 7, 0);
        can_link_message(a, 1, IFF_UP);
        ASSERT_EQ(can_link_parse(a.buf, a.len, 1, &link), 0);
        EXPECT_TRUE(link.up);
        EXPECT_TRUE(link.can);
        EXPECT_EQ(link.bitrate, 125000u);
        EXPECT_EQ(link.state, CAN_STATE_ERROR_PASSIVE);
        EXPECT_TRUE(link.counters);
        EXPECT_EQ(link.rxerr, 200);
        EXPECT_EQ(link.txerr, 3);
    }
    {
        SCOPED_TRACE("cut short");
        Answer a;
        can_link_message(a, 1, IFF_UP);
        errno = 0;
        EXPECT_EQ(can_link_parse(a.buf, a.len - 8, 1, &link), -1);
        EXPECT_EQ(errno, EBADMSG);
    }
    {
        SCOPED_TRACE("an error, after an acknowledgement");
        Answer a;
        for (int error : {0, -ENODEV}) {
            struct nlmsghdr *nh = a.add(NLMSG_ERROR, 1, sizeof(struct nlmsgerr));
            ((struct nlmsgerr *)NLMSG_DATA(nh))->error = error;
            a.done(nh);
        }
        errno = 0;
        EXPECT_EQ(can_link_parse(a.buf, a.len, 1, &link), -1);
        EXPECT_EQ(errno, ENODEV);
    }
    {
        // Another kind's data, with a CAN link's numbers in it: none of it is read.
        SCOPED_TRACE("a kind that only begins with can");
        Answer a;
        can_link_message(a, 1, IFF_UP, "canfd");
        ASSERT_EQ(can_link_parse(a.buf, a.len, 1, &link), 0);
        EXPECT_TRUE(link.up);
        EXPECT_FALSE(link.can);
        EXPECT_EQ(link.bitrate, 0u);
        EXPECT_EQ(link.state, -1);
        EXPECT_FALSE(link.counters);
    }
    {
        // Another request's message of 18 bytes is the whole answer, without the
        // padding to 20. A read past its end is seen by the sanitizer build in a
        // heap buffer of that size, and by every build where the answer ends 2
        // bytes before a page that cannot be read: where the next header would be.
        SCOPED_TRACE("a last message whose length is no multiple of 4");
        struct nlmsghdr nh = {};
        nh.nlmsg_len = 18;
        nh.nlmsg_type = NLMSG_NOOP;
        nh.nlmsg_seq = 7;
        std::vector<char> heap(18);
        const long page = sysconf(_SC_PAGESIZE);
        char *pages = (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(pages, MAP_FAILED);
        ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
        for (char *answer : {heap.data(), pages + page - 20}) {
            memcpy(answer, &nh, sizeof(nh));
            errno = 0;
            EXPECT_EQ(can_link_parse(answer, 18, 1, &link), -1);
            EXPECT_EQ(errno, EBADMSG);
        }
        munmap(pages, 2 * page);
    }
}

}  // namespace
