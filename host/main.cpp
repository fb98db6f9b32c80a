// Process entry of the setup host: everything lives in host_main (startup.h),
// which tests also drive in a child process.
#include "host/startup.h"

int main(int argc, char** argv)
{
    return host_main(argc, argv);
}
