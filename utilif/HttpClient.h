// HTTP(S) client on libcurl: one request at a time, client certificate and CA
// verification for mutual TLS, connect and total time-outs in milliseconds.
//
// Cancellation. A request in flight ends early, failing with "request
// cancelled", as soon as any of these is set (checked at least once a second
// from libcurl's progress callback, and before the request starts):
//  - the client's own flag (SetCancelFlag);
//  - the flag of a CancelScope alive on the calling thread: a task puts its stop
//    flag in scope around its work, so Stop() also ends the request it waits on,
//    whichever function created the client;
//  - the process-wide abort (AbortAll), for the quit of the whole program.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace halden_orvane {

class HttpForm;

class HttpClient {
  public:
    // url may be null and set later with SetUrl.
    explicit HttpClient(const char* url = nullptr);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Once per process, before the first and after the last request. In between, requests
    // keep their connections open for the next request to the same server with the same
    // certificate, key and CA (from any client object and thread); GlobalCleanup closes them.
    static bool GlobalInit();
    static void GlobalCleanup();

    void SetUrl(const char* url) { url_ = url ? url : ""; }
    void SetUrl(const std::string& url) { url_ = url; }
    const std::string& Url() const { return url_; }
    // PEM client certificate and key (both may name the same file); pass may be null.
    void SetClientCert(const char* cert, const char* key, const char* pass);
    // CA file the server certificate must chain to; verify false accepts any server.
    void SetServerCert(const char* ca, bool verify);
    // connectMs bounds connection set-up (TCP and TLS), totalMs the whole request;
    // 0 leaves a bound unset.
    void SetTimeout(int connectMs, int totalMs);
    // Largest answer body accepted (default kDefaultMaxAnswer); a larger one fails the
    // request, with its size in the error text, and is not kept.
    void SetMaxAnswer(size_t bytes) { maxAnswer_ = bytes; }
    static constexpr size_t kDefaultMaxAnswer = 4 * 1024 * 1024;

    // Posts the form (urlencoded). True when the server answered with a 2xx status;
    // the answer body, possibly empty, is then stored in body (when not null).
    bool Post(const HttpForm* form, std::string* body);
    // GET of the URL; same result rules as Post.
    bool Get(std::string* body);

    // Text of the last failure: libcurl's message, "HTTP status N", "request cancelled",
    // or "answer of N bytes is larger than the limit of M bytes".
    const std::string& LastErrorMsg() const { return error_; }
    // HTTP status of the last answer, 0 when none came.
    long StatusCode() const { return status_; }

    // Cancels requests of this client while *flag is true (null: no own flag).
    void SetCancelFlag(const std::atomic<bool>* flag) { cancel_ = flag; }

    // While alive, requests made on this thread are cancelled when *flag is true.
    // Scopes nest; the innermost flag and all outer ones are checked.
    class CancelScope {
      public:
        explicit CancelScope(const std::atomic<bool>* flag);
        ~CancelScope();
        CancelScope(const CancelScope&) = delete;
        CancelScope& operator=(const CancelScope&) = delete;

      private:
        friend class HttpClient;
        const std::atomic<bool>* flag_;
        CancelScope* outer_;
    };

    // Cancels every request of the process, now and until ResumeAll().
    static void AbortAll();
    static void ResumeAll();

  private:
    bool Perform(const std::string* postBody, std::string* body);
    // The credentials a kept connection must have been made with to serve this client.
    std::string PoolKey() const;
    bool Cancelled() const;
    static int OnProgress(void* self, long long, long long, long long, long long);

    std::string url_;
    std::string cert_, key_, pass_;
    bool hasPass_ = false;
    std::string ca_;
    bool verify_ = true;
    int connectMs_ = 0;
    int totalMs_ = 0;
    size_t maxAnswer_ = kDefaultMaxAnswer;
    const std::atomic<bool>* cancel_ = nullptr;
    CancelScope* scope_ = nullptr;  // the calling thread's scopes during Perform
    std::string error_;
    long status_ = 0;
};

}  // namespace halden_orvane
