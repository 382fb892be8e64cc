// A wake-up between threads that the audio side can ring: no lock, no allocation, and a system call only when
// somebody sleeps on it, so that the threads around a take sleep until there is work instead of looking on a timer.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace sonabar::sound {

class Doorbell {
public:
    // Any thread, the audio side included: wakes every thread sleeping in wait().
    void ring() {
        rung_.fetch_add(1, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) > 0) {
            syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&rung_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
                    nullptr, 0);
        }
    }

    // Returns once `ready()` holds, the bell rang after it was found false, or `most` has passed; returns what
    // `ready()` says then. The condition is looked at again after the sleeper is counted, so a ring between the
    // look and the sleep is never missed.
    template <typename Ready>
    bool wait(Ready ready, std::chrono::nanoseconds most) {
        if (ready()) {
            return true;
        }
        const std::uint32_t seen = rung_.load(std::memory_order_seq_cst);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (!ready()) {
            timespec timeout{};
            timeout.tv_sec = static_cast<std::time_t>(most.count() / 1000000000);
            timeout.tv_nsec = static_cast<long>(most.count() % 1000000000);
            // Returns at once when the bell rang since `seen`; a signal or a spurious wake-up only looks again.
            syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&rung_), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr,
                    0);
        }
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        return ready();
    }

private:
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    std::atomic<std::uint32_t> rung_{0};
    std::atomic<int> sleepers_{0};
};

}  // namespace sonabar::sound
