// The simulator's HTTPS server: mutual TLS, the agent and console actions of
// "/agent.cgi", "/config.cgi" and "/nodelog.cgi", per-action faults, and a JSON
// line per received request in the request log.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "DcenterState.h"
#include "RequestLog.h"

namespace httplib {
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

struct DcenterOptions {
    std::string host;  // address to listen on
    int port = 43777;
    std::string stateDir;
    std::string cert, key;  // server certificate and key
    std::string clientCa;   // CA that client certificates must chain to
    std::string logPath;    // request log; default <state>/requests.log
    // How long a connection may wait idle for its next request, seconds: above the
    // agent's 2 s polling, so that it keeps one connection.
    int keepAliveSec = 5;
};

class DcenterServer {
  public:
    explicit DcenterServer(const DcenterOptions& opt);
    ~DcenterServer();

    // Loads the certificates and binds the address; false with why on failure.
    bool Bind(std::string& why);
    // Serves until Stop(); returns false when serving failed.
    bool Serve();
    // Ends Serve() and every delayed answer; safe from another thread.
    void Stop();

  private:
    struct Connection;
    // Connections are known from the start of their TLS handshake until their TLS state is
    // freed (just before the library closes the socket), so that Stop can end idle ones.
    static void OnTlsInfo(const SSL* ssl, int where, int ret);
    static void ForgetConnection(void* parent, void* ptr, CRYPTO_EX_DATA* ad, int idx, long argl,
                                 void* argp);
    static int ConnectionIndex();
    // The connection's number in this server's life (1, 2, ...), 0 when unknown.
    static long ConnectionNumber(const SSL* ssl);

    void Handle(const httplib::Request& req, httplib::Response& res, const std::string& body);
    std::string Answer(const std::string& path, const std::string& action,
                       const std::string& section, const std::string& data);
    void LogRequest(const httplib::Request& req, const std::string& body);
    // Answers a JSON object of size bytes (at least its frame), made while it is sent.
    static void SetHugeAnswer(httplib::Response& res, size_t size);
    // Announces answer, sends its first cut bytes and drops the connection.
    static void SetCutAnswer(httplib::Response& res, std::string answer, size_t cut);
    // Waits up to ms; false when the server stops first.
    bool Delay(int ms);

    DcenterOptions opt_;
    DcenterState state_;
    RequestLog log_;
    std::unique_ptr<httplib::SSLServer> svr_;
    std::atomic<long> seq_{0};
    std::mutex connMtx_;
    std::unordered_set<Connection*> connections_;
    long connSeq_ = 0;
    bool connsEnded_ = false;  // Stop has ended the connections
    std::mutex stopMtx_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
};
