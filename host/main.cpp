// Process entry of the setup host. So far it announces itself and forwards
// to a finished product build when one exists; the rest of the start-up
// order (handlers, configuration, launcher) comes with the host's start-up
// code, so without a product build it says so in one line and ends.
#include <cstdio>

#include "host/codegen_host.h"

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    std::fputs("corvalith: main() entered\n", stderr);
    std::fflush(stderr);

    corvalith_codegen_host_forward_if_built(&kZublCodegenConfig, argc, argv);
    std::fputs("corvalith: no finished product build to forward to, and the launcher and the rest of start-up are "
               "not built yet; exiting.\n",
               stdout);
    return 0;
}
