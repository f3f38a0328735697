// Entry point: readies the CAN receiver and the RS485 sender, then polls the CAN
// socket forever and sends the RS485 test message once every 1,000,100 polls.
// It ends only when killed, after a failed set-up, or when stdout is gone.
#include <cstdio>

#include "can_receiver.h"
#include "rs485_sender.h"

// Static, so that stdout never allocates.
static char stdout_buffer[BUFSIZ];

int main(void)
{
    int x = 0;
    int y = 0;

    // The program only ever ends by being killed: with a block-buffered pipe or file
    // the last frames would never arrive, so every line goes out when complete.
    setvbuf(stdout, stdout_buffer, _IOLBF, sizeof(stdout_buffer));

    if (CAN_INIT() != 0 || RS485_INIT() != 0) {
        printf("INIT err");
        return 1;
    }

    for (;;) {
        for (x = 0; x <= 10000; x++) {
            if (x == 10000) {
                y++;
                if (y == 1) {
                    printf("======================== NEW Data %d =========================\r\n",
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
                    RS485_Send();
                }
            }
            CAN_Read();
            // With SIGPIPE ignored, or on a terminal that hung up, a write to stdout
            // fails instead of ending the program: nobody would see the output.
            // stdio keeps the error, and nothing after the failed write touches errno.
            // Unlocked: one thread, and this runs on every poll.
            if (ferror_unlocked(stdout)) {
                perror("write to stdout failed");
                return 1;
            }
        }
    }
}
