// The service's program: the gateway without a window, and without any library of one.

#include "GatewayMain.h"

int main(int argc, char* argv[]) {
    return GatewayMain(argc, argv);
}
