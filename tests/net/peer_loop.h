// The loop of the tests' second-instance programs (lobby_peer, lan_peer):
// one command per line on standard input, one answer line on standard output
// for each, and the instance pumped every couple of milliseconds in between.
// Returns when standard input closes.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

inline void run_peer_loop(const std::function<std::string(const std::string&)>& answer,
                          const std::function<void()>& pump)
{
    std::string pending;
    for (;;) {
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 2) > 0) {
            char chunk[4096];
            const ssize_t n = read(0, chunk, sizeof chunk);
            if (n <= 0) return;
            pending.append(chunk, size_t(n));
        }
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            printf("%s\n", answer(line).c_str());
            fflush(stdout);
        }
        pump();
    }
}
