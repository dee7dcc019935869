#include "AgentRoot.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "utilif/ConfigStore.h"

namespace fs = std::filesystem;

namespace orvtest {

Child::Child(Child&& o) noexcept {
    *this = std::move(o);
}

Child& Child::operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(outFd_, o.outFd_);
    std::swap(errFd_, o.errFd_);
    std::swap(res_, o.res_);
    return *this;
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0)
        ::close(outFd_);
    if (errFd_ >= 0)
        ::close(errFd_);
}

bool Child::Running() {
    if (pid_ <= 0)
        return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0)
        return true;
    if (r == pid_) {
        res_.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        res_.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
        pid_ = -1;
    }
    return false;
}

void Child::Signal(int sig) {
    if (pid_ > 0)
        ::kill(pid_, sig);
}

void Child::Drain(bool block) {
    char buf[65536];
    int timeout = block ? 50 : 0;
    while (outFd_ >= 0 || errFd_ >= 0) {
        struct pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        if (::poll(fds, 2, timeout) <= 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (i == 0 ? res_.out : res_.err).append(buf, static_cast<size_t>(r));
            } else {
                ::close(fds[i].fd);
                (i == 0 ? outFd_ : errFd_) = -1;
            }
        }
        timeout = 0;  // after the first data, take only what is already there
    }
}

const std::string& Child::ErrSoFar() {
    Drain(false);
    return res_.err;
}

const std::string& Child::OutSoFar() {
    Drain(false);
    return res_.out;
}

ProcResult Child::Wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Running()) {
        Drain(true);
        if (std::chrono::steady_clock::now() > end) {
            res_.timedOut = true;
            ::kill(pid_, SIGKILL);
        }
    }
    // Output still buffered in the pipes; bounded, since a grandchild may keep them open.
    auto drainEnd = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((outFd_ >= 0 || errFd_ >= 0) && std::chrono::steady_clock::now() < drainEnd)
        Drain(true);
    return res_;
}

AgentRoot::AgentRoot(const std::vector<std::string>& programs) {
    char tmpl[] = "/tmp/orv-root-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/lib");
    fs::create_directories(dir_ + "/etc");
    const fs::path build(ORV_BUILD_DIR);
    // Copies, never links: the agent derives its root from its own executable path.
    for (const auto& p : programs)
        fs::copy_file(build / "bin" / p, dir_ + "/bin/" + p, fs::copy_options::overwrite_existing);
    for (const auto& e : fs::directory_iterator(build / "lib")) {
        const std::string name = e.path().filename();
        if (name.find(".so") != std::string::npos && !e.is_directory())
            fs::copy_file(e.path(), dir_ + "/lib/" + name, fs::copy_options::overwrite_existing);
    }
}

AgentRoot::~AgentRoot() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void AgentRoot::SetConfig(const char* section, const char* key, const std::string& value) const {
    if (usap_set_param_value(ConfigFile().c_str(), section, key, value.c_str()) != 0)
        throw std::runtime_error(std::string("cannot set ") + section + "/" + key);
}

std::string AgentRoot::ReadFile(const std::string& rel) const {
    std::ifstream in(Path(rel));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Child AgentRoot::Start(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& stdinFile) const {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::string exe = Path("bin/" + program);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (ownGroup_)
            setpgid(0, 0);
        int in = ::open(stdinFile.empty() ? "/dev/null" : stdinFile.c_str(), O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto& e : env)
            putenv(strdup(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    return Child(pid, out[0], err[0]);
}

ProcResult AgentRoot::RunProgram(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit,
                                 const std::vector<std::string>& env) const {
    Child c = Start(program, args, env);
    return c.Wait(limit);
}

}  // namespace orvtest
