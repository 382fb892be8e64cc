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

// The start scripts beside this file; the benchmarks start their servers with the same scripts.
// The build names the scripts' folder by its absolute path; __FILE__ can be relative (a compiler cache's base
// folder makes it so), and the tests run from another folder.
std::filesystem::path scriptFolder() {
#ifdef SONABAR_SERVER_SCRIPTS
    return SONABAR_SERVER_SCRIPTS;
#else
    return std::filesystem::path(__FILE__).parent_path() / "servers";
#endif
}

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
// then runs the program): a test that crashes must not leave a server running on the machine. The start script
// passes the same death signal on to each server process it starts.
pid_t spawn(std::vector<std::string> args) {
    args.insert(args.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::string path = "PATH=/usr/bin:/bin";
    char* envp[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp);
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

const char* PrivatePulseServer::name(Kind kind) { return kind == Kind::PipeWire ? "PipeWire" : "PulseAudio"; }

bool PrivatePulseServer::installed(Kind kind) {
    std::vector<const char*> programs = {"pulseaudio"};
    if (kind == Kind::PipeWire) {
        programs = {"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon"};
    }
    for (const char* program : programs) {
        if (!std::filesystem::exists(std::filesystem::path("/usr/bin") / program)) {
            return false;
        }
    }
    return true;
}

PrivatePulseServer::PrivatePulseServer(Kind kind) : kind_(kind) {
    char pattern[] = "/tmp/sonabar-pulse-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        why_ = "cannot make a runtime folder";
        return;
    }
    folder_ = pattern;
    std::string script = kind == Kind::PipeWire ? "start-pipewire.sh" : "start-pulseaudio.sh";
    script_ = spawn({(scriptFolder() / script).string(), folder_.string()});
    if (script_ <= 0) {
        why_ = "cannot run " + (scriptFolder() / script).string();
        return;
    }

    // The script gives up after 8 s and says why; this deadline only guards against the script itself hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream ready(folder_ / "ready");
        if (ready && std::getline(ready, address_) && !address_.empty()) {
            ready_ = true;
            break;
        }
        int status = 0;
        if (waitpid(script_, &status, WNOHANG) == script_) {
            script_ = -1;
            why_ = std::string(name(kind)) + " did not come up: " + log();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ready_) {
        why_ = std::string(name(kind)) + " was not ready within 10 s: " + log();
        return;
    }

    if (const char* old = std::getenv("PULSE_SERVER")) {
        hadOldServer_ = true;
        oldServer_ = old;
    }
    setenv("PULSE_SERVER", address_.c_str(), 1);
    // This process's own client would otherwise make a cookie and a config folder in the user's home.
    setenv("PULSE_COOKIE", (folder_ / "home" / "cookie").c_str(), 1);
    setenv("PULSE_CLIENTCONFIG", (folder_ / "home" / "client.conf").c_str(), 1);
}

PrivatePulseServer::~PrivatePulseServer() {
    stop(script_);
    if (ready_) {
        if (hadOldServer_) {
            setenv("PULSE_SERVER", oldServer_.c_str(), 1);
        } else {
            unsetenv("PULSE_SERVER");
        }
        unsetenv("PULSE_COOKIE");
        unsetenv("PULSE_CLIENTCONFIG");
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string PrivatePulseServer::log() const {
    std::ifstream in(folder_ / "log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<pid_t> PrivatePulseServer::serverProcesses() const {
    std::vector<pid_t> pids;
    std::ifstream in(folder_ / "pids");
    for (pid_t pid = 0; in >> pid;) {
        pids.push_back(pid);
    }
    return pids;
}

// Server and tools get a home and a runtime folder of their own, so that they neither find nor disturb a desktop's
// server, nor leave a cookie or runtime folder behind.
int PrivatePulseServer::run(const std::string& command) const {
    std::string home = (folder_ / "home").string();
    std::string line = "PATH=/usr/bin:/bin HOME='" + home + "' XDG_RUNTIME_DIR='" + (folder_ / "run").string() +
                       "' XDG_CONFIG_HOME='" + home + "/config' PULSE_SERVER='" + address_ + "' " + command;
    return std::system(line.c_str());
}

void PrivatePulseServer::kill() {
    for (pid_t pid : serverProcesses()) {
        ::kill(pid, SIGKILL);
    }
    // With its servers gone, the script has nothing left to wait for and ends.
    if (script_ > 0 && !waitForExit(script_, std::chrono::seconds(3))) {
        stop(script_);
    }
    script_ = -1;
}

void PrivatePulseServer::stall(std::chrono::milliseconds how_long) {
    std::vector<pid_t> pids = serverProcesses();
    for (pid_t pid : pids) {
        ::kill(pid, SIGSTOP);
    }
    std::this_thread::sleep_for(how_long);
    for (pid_t pid : pids) {
        ::kill(pid, SIGCONT);
    }
}

pid_t PrivatePulseServer::start(std::vector<std::string> args) const {
    const std::string home = (folder_ / "home").string();
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home,
                                    "XDG_RUNTIME_DIR=" + (folder_ / "run").string(),
                                    "XDG_CONFIG_HOME=" + home + "/config", "PULSE_SERVER=" + address_};
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

}  // namespace sonabar::test
