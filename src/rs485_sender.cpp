#include "rs485_sender.h"

#include <cstdio>

#include "board_access.h"

int fd;
unsigned char data[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
int Number_Received = 0;

int RS485_INIT(void)
{
    if (wiringPiSetupGpio() < 0) {
        printf("set wiringPi lib failed\t!!! \r\n");
        return 1;
    }
    printf("set wiringPi lib success  !!! \r\n");

    // The transceiver's direction line: high for good, the line is only sent on.
    pinMode(4, OUTPUT);
    digitalWrite(4, HIGH);

    fd = serialOpen("/dev/ttyS0", 115200);
    if (fd < 0) {
        printf("serial err\n");
        return -1;
    }
    serialFlush(fd);
    serialPrintf(fd, "\r");
    return 0;
}

int RS485_Send(void)
{
    int dataSize = 8;
    int i;

    printf("RS485 Send Data:\n");
    for (i = 0; i < dataSize; i++) {
        printf("RS485 Send Data[%d]:%X\n", i, data[i]);
        serialPutchar(fd, data[i]);
    }
    Number_Received++;
    return 0;
}
