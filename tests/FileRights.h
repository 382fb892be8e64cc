// Lets a test run as root see a folder without write permission refuse a write, as it does for any user.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sonabar::testing {

// Takes from this thread the rights that let root write anywhere, for as long as the object lives. Service commands
// and file writes run on the calling thread, so this covers them.
class WithoutFileRights {
public:
    WithoutFileRights() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (syscall(SYS_capget, &header_, saved_) != 0) {
            return;
        }
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        changed_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutFileRights() {
        if (changed_) {
            syscall(SYS_capset, &header_, saved_);
        }
    }
    WithoutFileRights(const WithoutFileRights&) = delete;
    WithoutFileRights& operator=(const WithoutFileRights&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool changed_ = false;
};

}  // namespace sonabar::testing
