// Makes writes past a size fail for a while, as they fail on a full disk, and puts the old limit back afterwards.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

namespace sonabar::testing {

class FileSizeLimit {
public:
    enum class Signal { LeftToTheProgram, IgnoredByTheTest };

    // With LeftToTheProgram the limit's signal stays as the program set it, so a test shows that the program itself
    // keeps it from ending the process.
    FileSizeLimit(rlim_t bytes, Signal signal) {
        active_ = getrlimit(RLIMIT_FSIZE, &old_) == 0;
        EXPECT_TRUE(active_);
        if (signal == Signal::IgnoredByTheTest) {
            oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
            restoreHandler_ = true;
        }
        struct rlimit small = old_;
        small.rlim_cur = bytes;
        active_ = active_ && setrlimit(RLIMIT_FSIZE, &small) == 0;
        EXPECT_TRUE(active_);
    }
    ~FileSizeLimit() {
        if (active_) {
            setrlimit(RLIMIT_FSIZE, &old_);
        }
        if (restoreHandler_) {
            ::signal(SIGXFSZ, oldHandler_);
        }
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit old_ {};
    sighandler_t oldHandler_ = SIG_DFL;
    bool restoreHandler_ = false;
    bool active_ = false;
};

}  // namespace sonabar::testing
