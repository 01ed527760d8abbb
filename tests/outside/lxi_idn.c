/* liblxi asks the simulated pump for its identity over VXI-11: the system's RPC library asks the
 * portmapper on port 111 for the core channel, then create_link, device_write and device_read. */
#include <lxi.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    char reply[256];
    int device;
    int received;
    const char* expected = "RA 0000 IDN G1311A,";

    lxi_init();
    device = lxi_connect("127.0.0.1", 0, "hpib7,22", 3000, VXI11);
    if (device == LXI_ERROR) {
        fprintf(stderr, "lxi_connect failed\n");
        return 1;
    }
    if (lxi_send(device, "IDN?\n", 5, 3000) != 5) {
        fprintf(stderr, "lxi_send failed\n");
        return 1;
    }
    received = lxi_receive(device, reply, (int)sizeof reply - 1, 3000);
    if (received <= 0) {
        fprintf(stderr, "lxi_receive failed (%d)\n", received);
        return 1;
    }
    reply[received] = '\0';
    printf("%s", reply);
    if (strncmp(reply, expected, strlen(expected)) != 0) {
        fprintf(stderr, "unexpected reply\n");
        return 1;
    }
    lxi_disconnect(device);
    return 0;
}
