/*
 * Turns SIGINT and SIGTERM into ordinary calls: the handler writes one byte to a pipe, and a
 * detached thread blocked on the other end runs the callback, free to lock and allocate as a
 * handler is not.
 */
#include "velko_quibex/app/interrupt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace velko_quibex::app {

namespace {

int g_pipe_write = -1;

void on_signal(int) {
    // write may change errno under the interrupted code.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe_write, &byte, 1);
    errno = saved;
}

}  // namespace

bool install_interrupt_handler(std::function<void()> on_interrupt) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    // Set before sigaction, so that a signal finds the pipe ready; its byte waits there until the
    // thread reads.
    g_pipe_write = fds[1];
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) return false;
    std::thread([fd = fds[0], cb = std::move(on_interrupt)] {
        for (;;) {
            char byte = 0;
            const ssize_t n = ::read(fd, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            cb();
        }
    }).detach();
    return true;
}

void ignore_broken_pipes() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace velko_quibex::app
