#include "platform/sound/PrivatePulseServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace sonabar::test {

namespace {

bool waitForExit(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || done < 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Starts a child that is killed when this test process dies, however it dies (setpriv sets the death signal and
// then runs the program): a test that crashes must not leave a server running on the machine.
pid_t spawn(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void stop(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        if (!waitForExit(pid, std::chrono::seconds(3))) {
            ::kill(pid, SIGKILL);
            waitForExit(pid, std::chrono::seconds(3));
        }
    }
}

}  // namespace

PrivatePulseServer::PrivatePulseServer() {
    char pattern[] = "/tmp/sonabar-pulse-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        why_ = "cannot make a runtime folder";
        return;
    }
    folder_ = pattern;
    std::filesystem::create_directories(folder_ / "home");
    std::filesystem::create_directories(folder_ / "run");
    std::filesystem::permissions(folder_ / "run", std::filesystem::perms::owner_all);
    {
        // Only a null sink and the local socket: nothing that looks for hardware, D-Bus or other machines.
        std::ofstream script(folder_ / "server.pa");
        script << "load-module module-null-sink sink_name=" << kSink << " rate=44100 channels=2\n"
               << "load-module module-null-sink sink_name=" << kOtherSink << " rate=48000 channels=2\n"
               << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (folder_ / "native").string()
               << "\n"
               << "set-default-sink " << kSink << "\n";
    }
    std::string script = (folder_ / "server.pa").string();
    std::string log = (folder_ / "server.log").string();
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--system=no",
                                     "--exit-idle-time=-1",
                                     "--disallow-exit",
                                     "--use-pid-file=no",
                                     "--disallow-module-loading",
                                     "--log-target=file:" + log,
                                     "-F",
                                     script};
    pid_ = spawn(args, clientEnvironment(false));
    if (pid_ <= 0) {
        why_ = "cannot start pulseaudio";
        return;
    }

    if (const char* old = std::getenv("PULSE_SERVER")) {
        hadOldServer_ = true;
        oldServer_ = old;
    }
    setenv("PULSE_SERVER", address().c_str(), 1);
    // This process's own client would otherwise make a cookie and a config folder in the user's home.
    setenv("PULSE_COOKIE", (folder_ / "home" / "cookie").c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (folder_ / "home" / "client.conf").c_str(), 1);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(folder_ / "native") && this->run("pactl info >/dev/null 2>&1") == 0) {
            // The null sink renders up to two seconds ahead while nobody asks it for less, and a stream that
            // joins later waits that long for its first request. A desktop's sink rewinds instead; here a silent
            // low-latency stream holds the sink to a small block from the start.
            keeper_ =
                spawn({"pacat", "--playback", "--raw", "--latency-msec=10", "/dev/zero"}, clientEnvironment(true));
            // Suspending and resuming drops the lead the sink built up before the keeper came.
            ready_ = keeper_ > 0 &&
                     this->run("pactl info >/dev/null && sleep 0.1 && pactl suspend-sink " + std::string(kSink) +
                               " 1 && pactl suspend-sink " + kSink + " 0 && " + "pactl suspend-sink " + kOtherSink +
                               " 1 && pactl suspend-sink " + kOtherSink + " 0") == 0;
            if (!ready_) {
                why_ = "cannot start pacat or suspend the null sinks";
            }
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(log);
    why_ = "pulseaudio did not come up: " + std::string(std::istreambuf_iterator<char>(in), {});
}

PrivatePulseServer::~PrivatePulseServer() {
    stop(keeper_);
    stop(pid_);
    if (hadOldServer_) {
        setenv("PULSE_SERVER", oldServer_.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
    unsetenv("PULSE_COOKIE");
    unsetenv("PULSE_CLIENTCONFIG");
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string PrivatePulseServer::address() const { return "unix:" + (folder_ / "native").string(); }

// Root (as in CI) may run a per-user server when it is not told to be the system one. Server and tools get a home
// and a runtime folder of their own, so that they neither find nor disturb a desktop's server, nor leave a cookie
// or runtime folder behind.
std::vector<std::string> PrivatePulseServer::clientEnvironment(bool withServer) const {
    std::string home = (folder_ / "home").string();
    std::string run = (folder_ / "run").string();
    std::vector<std::string> env = {"HOME=" + home,
                                    "XDG_RUNTIME_DIR=" + run,
                                    "XDG_CONFIG_HOME=" + home + "/config",
                                    "XDG_STATE_HOME=" + home + "/state",
                                    "PULSE_RUNTIME_PATH=" + run,
                                    "PATH=/usr/bin:/bin"};
    if (withServer) {
        env.push_back("PULSE_SERVER=" + address());
    }
    return env;
}

int PrivatePulseServer::run(const std::string& command) const {
    std::string line;
    for (const std::string& e : clientEnvironment(true)) {
        line += e.substr(0, e.find('=') + 1) + "'" + e.substr(e.find('=') + 1) + "' ";
    }
    line += command;
    return std::system(line.c_str());
}

void PrivatePulseServer::kill() {
    stop(keeper_);
    keeper_ = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitForExit(pid_, std::chrono::seconds(3));
        pid_ = -1;
    }
}

void PrivatePulseServer::stall(std::chrono::milliseconds how_long) {
    if (pid_ > 0) {
        ::kill(pid_, SIGSTOP);
        std::this_thread::sleep_for(how_long);
        ::kill(pid_, SIGCONT);
    }
}

}  // namespace sonabar::test
