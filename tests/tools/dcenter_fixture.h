// Test helper: certificates from scripts/mkcerts and an orv-dcenter child process
// on a loopback address, with its state directory and request log.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dctest {

inline std::string ToolPath() {
    return ORV_BUILD_DIR "/bin/orv-dcenter";
}
inline std::string MkcertsPath() {
    return ORV_SOURCE_DIR "/scripts/mkcerts";
}

// A fresh directory under TMPDIR (or /tmp); removed by RemoveTree.
inline std::string MakeTempDir(const char* prefix) {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

inline void RemoveTree(const std::string& dir) {
    std::error_code ec;
    if (!dir.empty())
        std::filesystem::remove_all(dir, ec);
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes through a temporary file and a rename: the simulator never reads half a file.
inline bool WriteAtomic(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string tmp = path + ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            return false;
    }
    return rename(tmp.c_str(), path.c_str()) == 0;
}

// Runs mkcerts DIR IP...; false (why filled) when it fails.
inline bool MakeCerts(const std::string& dir, const std::vector<std::string>& ips,
                      std::string& why) {
    std::string cmd = MkcertsPath() + " '" + dir + "'";
    for (const std::string& ip : ips)
        cmd += " " + ip;
    cmd += " >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) {
        why = "mkcerts failed: " + cmd;
        return false;
    }
    return true;
}

class DcenterProcess {
  public:
    DcenterProcess() = default;
    ~DcenterProcess() { Stop(); }
    DcenterProcess(const DcenterProcess&) = delete;
    DcenterProcess& operator=(const DcenterProcess&) = delete;

    // Starts orv-dcenter on addr:port with the certificates of certDir (serverPrefix
    // "other-" serves a certificate of the other CA) and waits until it listens. The
    // options of extra come last and so win over the ones set here.
    bool Start(const std::string& addr, const std::string& certDir, const std::string& stateDir,
               std::string& why, const std::string& serverPrefix = "", int port = 43777,
               const std::vector<std::string>& extra = {}) {
        state_ = stateDir;
        std::filesystem::create_directories(stateDir + "/commands");
        std::string ready = stateDir + "/ready";
        unlink(ready.c_str());
        std::string listen = (addr.find(':') != std::string::npos ? "[" + addr + "]" : addr) + ":" +
                             std::to_string(port);
        std::vector<std::string> args = {ToolPath(),
                                         "--listen",
                                         listen,
                                         "--state",
                                         stateDir,
                                         "--cert",
                                         certDir + "/" + serverPrefix + "server.pem",
                                         "--key",
                                         certDir + "/" + serverPrefix + "server.key",
                                         "--client-ca",
                                         certDir + "/ca.pem",
                                         "--ready",
                                         ready};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string out = stateDir + "/dcenter.out";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::vector<char*> av;
            for (std::string& a : args)
                av.push_back(a.data());
            av.push_back(nullptr);
            execv(av[0], av.data());
            _exit(127);
        }
        if (pid_ < 0) {
            why = "fork failed";
            return false;
        }
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (access(ready.c_str(), F_OK) != 0) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_ || std::chrono::steady_clock::now() > end) {
                pid_ = -1;
                why = "orv-dcenter did not start: " + ReadAll(out);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // SIGTERM, then SIGKILL when it has not ended within 10 s. Returns the exit status.
    int Stop() {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        int st = 0;
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        pid_ = -1;
        return 137;
    }

    const std::string& StateDir() const { return state_; }
    bool WriteState(const std::string& rel, const std::string& text) const {
        return WriteAtomic(state_ + "/" + rel, text);
    }
    void RemoveState(const std::string& rel) const { unlink((state_ + "/" + rel).c_str()); }
    // The request log, one JSON text per element.
    std::vector<std::string> Requests() const {
        std::vector<std::string> lines;
        std::istringstream in(ReadAll(state_ + "/requests.log"));
        for (std::string l; std::getline(in, l);)
            if (!l.empty())
                lines.push_back(l);
        return lines;
    }

  private:
    pid_t pid_ = -1;
    std::string state_;
};

}  // namespace dctest
