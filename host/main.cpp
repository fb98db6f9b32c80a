// Process entry of the setup host. So far it announces itself and forwards
// to a finished product build when one exists; the rest of the start-up
// order (handlers, configuration, launcher) comes with the host's start-up code.
#include <cstdio>

#include "host/codegen_host.h"

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    std::fputs("corvalith: main() entered\n", stderr);
    std::fflush(stderr);

    corvalith_codegen_host_forward_if_built(&kZublCodegenConfig, argc, argv);
    return 0;
}
