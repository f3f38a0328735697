// What one poll prints, driven in-process: the receiver's socket is one end of a
// SOCK_SEQPACKET socketpair, so select() and read() are the real calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "can_receiver.h"
#include "support.h"

namespace {

struct FramesTest : ::testing::Test {
    int peer = -1;

    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        s = sv[0];
        peer = sv[1];
    }
    void TearDown() override
    {
        close(s);
        if (peer >= 0)
            close(peer);
    }

    // The whole record goes out, so bytes past the length code are the ones given.
    void send_frame(canid_t id, int dlc, const unsigned char (&bytes)[8])
    {
        struct can_frame f;
        memset(&f, 0, sizeof(f));
        f.can_id = id;
        f.can_dlc = (unsigned char)dlc;
        memcpy(f.data, bytes, sizeof(f.data));
        ASSERT_EQ(write(peer, &f, sizeof(f)), (ssize_t)sizeof(f));
    }

    // stdout of one CAN_Read() call, byte for byte.
    static std::string poll_once()
    {
        return output_of(1, [] { CAN_Read(); });
    }
};

struct FrameCase {
    const char *name;
    canid_t id;
    int dlc;
    unsigned char data[8];
    const char *printed;
};

const FrameCase frame_cases[] = {
    {"standard_length_8", 0x123, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
     "\r\nCAN Read Data:\r\ncan_id = 0x123\r\ncan_dlc = 8 \r\n"
     "CAN Read data[0] = 11\r\nCAN Read data[1] = 22\r\nCAN Read data[2] = 33\r\n"
     "CAN Read data[3] = 44\r\nCAN Read data[4] = 55\r\nCAN Read data[5] = 66\r\n"
     "CAN Read data[6] = 77\r\nCAN Read data[7] = 88\r\n"},
    // Bytes past the length code are printed as the record holds them.
    {"length_2_prints_all_eight", 0x123, 2, {1, 2, 0xAB, 0, 0xC, 0, 0, 0xFF},
     "\r\nCAN Read Data:\r\ncan_id = 0x123\r\ncan_dlc = 2 \r\n"
     "CAN Read data[0] = 1\r\nCAN Read data[1] = 2\r\nCAN Read data[2] = ab\r\n"
     "CAN Read data[3] = 0\r\nCAN Read data[4] = c\r\nCAN Read data[5] = 0\r\n"
     "CAN Read data[6] = 0\r\nCAN Read data[7] = ff\r\n"},
    {"extended_shows_flag", 0x123 | CAN_EFF_FLAG, 8, {0xAB, 0xCD, 0xEF, 0, 0, 0, 0, 0x10},
     "\r\nCAN Read Data:\r\ncan_id = 0x80000123\r\ncan_dlc = 8 \r\n"
     "CAN Read data[0] = ab\r\nCAN Read data[1] = cd\r\nCAN Read data[2] = ef\r\n"
     "CAN Read data[3] = 0\r\nCAN Read data[4] = 0\r\nCAN Read data[5] = 0\r\n"
     "CAN Read data[6] = 0\r\nCAN Read data[7] = 10\r\n"},
    // The filter compares the low 11 bits only, so this one gets through as well;
    // the identifier is printed in capitals, the data in small letters.
    {"extended_hex_letters", 0x1ABCD123 | CAN_EFF_FLAG, 8,
     {0xDE, 0xAD, 0xBE, 0xEF, 0xA, 0xB, 0xC, 0xD},
     "\r\nCAN Read Data:\r\ncan_id = 0x9ABCD123\r\ncan_dlc = 8 \r\n"
     "CAN Read data[0] = de\r\nCAN Read data[1] = ad\r\nCAN Read data[2] = be\r\n"
     "CAN Read data[3] = ef\r\nCAN Read data[4] = a\r\nCAN Read data[5] = b\r\n"
     "CAN Read data[6] = c\r\nCAN Read data[7] = d\r\n"},
    // The widest each field can print: the print must fit whatever the record holds
    // (all but the error flag, whose frames are the bus's news, never printed).
    {"widest_fields", 0xDFFFFFFF, 255, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     "\r\nCAN Read Data:\r\ncan_id = 0xDFFFFFFF\r\ncan_dlc = 255 \r\n"
     "CAN Read data[0] = ff\r\nCAN Read data[1] = ff\r\nCAN Read data[2] = ff\r\n"
     "CAN Read data[3] = ff\r\nCAN Read data[4] = ff\r\nCAN Read data[5] = ff\r\n"
     "CAN Read data[6] = ff\r\nCAN Read data[7] = ff\r\n"},
    {"length_10", 0x123, 10, {0, 0x10, 0, 0, 0, 0, 0, 1},
     "\r\nCAN Read Data:\r\ncan_id = 0x123\r\ncan_dlc = 10 \r\n"
     "CAN Read data[0] = 0\r\nCAN Read data[1] = 10\r\nCAN Read data[2] = 0\r\n"
     "CAN Read data[3] = 0\r\nCAN Read data[4] = 0\r\nCAN Read data[5] = 0\r\n"
     "CAN Read data[6] = 0\r\nCAN Read data[7] = 1\r\n"},
    {"remote_length_0", 0x123 | CAN_RTR_FLAG, 0, {},
     "\r\nCAN Read Data:\r\ncan_id = 0x40000123\r\ncan_dlc = 0 \r\n"
     "CAN Read data[0] = 0\r\nCAN Read data[1] = 0\r\nCAN Read data[2] = 0\r\n"
     "CAN Read data[3] = 0\r\nCAN Read data[4] = 0\r\nCAN Read data[5] = 0\r\n"
     "CAN Read data[6] = 0\r\nCAN Read data[7] = 0\r\n"},
};

TEST_F(FramesTest, EachFrameIsPrintedByteExact)
{
    for (const FrameCase &c : frame_cases) {
        SCOPED_TRACE(c.name);
        send_frame(c.id, c.dlc, c.data);
        EXPECT_EQ(poll_once(), c.printed);
        EXPECT_EQ(poll_once(), "");
    }
}

TEST_F(FramesTest, NothingWaitingPrintsNothing)
{
    EXPECT_EQ(poll_once(), "");
}

TEST_F(FramesTest, QueuedFramesArePrintedOnePerPollInOrder)
{
    send_frame(0x123, 1, {1});
    send_frame(0x123, 1, {2});
    send_frame(0x123, 1, {3});
    for (const char *first : {"CAN Read data[0] = 1\r\n", "CAN Read data[0] = 2\r\n",
                              "CAN Read data[0] = 3\r\n"}) {
        std::string printed = poll_once();
        EXPECT_EQ(printed.find("\r\nCAN Read Data:\r\n"), 0u) << printed;
        EXPECT_NE(printed.find(first), std::string::npos) << printed;
        EXPECT_EQ(printed.find("CAN Read Data:", 1), printed.rfind("CAN Read Data:"));
    }
    EXPECT_EQ(poll_once(), "");
}

TEST_F(FramesTest, EmptyReadPrintsNothing)
{
    // The peer gone: the socket is readable and read() returns 0.
    close(peer);
    peer = -1;
    EXPECT_EQ(poll_once(), "");
}

TEST_F(FramesTest, FailedReadinessCheckIsReported)
{
    // A closed descriptor inside the process's table (select() ignores any above it).
    const int closed = 900;
    ASSERT_EQ(dup2(s, closed), closed);
    close(closed);
    int real = s;
    s = closed;  // select() fails with EBADF
    EXPECT_EQ(poll_once(), "Error in select()\r\n");
    s = real;
}

TEST_F(FramesTest, AFrameReachesStdoutInOneWrite)
{
    // stdout as the program has it (line-buffered) on a record socket: each write()
    // arrives as one record, so a frame cut into lines would show as several. A
    // reader of a pipe, or a kill between two writes, must never see part of one.
    int out[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, out), 0);
    static char line_buffer[BUFSIZ];
    fflush(stdout);
    int saved = dup(1);
    dup2(out[0], 1);
    setvbuf(stdout, line_buffer, _IOLBF, sizeof(line_buffer));
    send_frame(0x123, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    CAN_Read();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
    close(out[0]);

    std::vector<std::string> writes;
    char buf[4096];
    ssize_t n;
    while ((n = recv(out[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0)
        writes.emplace_back(buf, (size_t)n);
    close(out[1]);
    ASSERT_EQ(writes.size(), 1u) << "first write: " << (writes.empty() ? "" : writes[0]);
    EXPECT_EQ(writes[0], frame_cases[0].printed);
}

}  // namespace
