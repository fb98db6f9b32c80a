// Process entry of the setup host. The real start-up order comes with the
// host's start-up code; until then it only announces itself.
#include <cstdio>

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    std::printf("corvalith: main() entered\n");
    return 0;
}
