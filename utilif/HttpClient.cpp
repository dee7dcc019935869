#include "utilif/HttpClient.h"

#include <curl/curl.h>

#include <filesystem>

#include "utilif/HttpClientPool.h"
#include "utilif/HttpClientSocket.h"
#include "utilif/HttpForm.h"

namespace halden_orvane {

namespace {
std::atomic<bool> g_abortAll{false};
thread_local HttpClient::CancelScope* t_scope = nullptr;

// The answer as it arrives, up to a limit; a piece that would pass it ends the transfer.
struct Answer {
    std::string body;
    size_t limit = 0;
    size_t seen = 0;  // bytes offered, also those refused
    bool tooLarge = false;
};

size_t AppendBody(char* data, size_t size, size_t n, void* target) {
    auto* a = static_cast<Answer*>(target);
    const size_t len = size * n;
    a->seen += len;
    if (a->body.size() + len > a->limit) {
        a->tooLarge = true;
        return 0;
    }
    a->body.append(data, len);
    return len;
}

int OnSocket(void*, curl_socket_t fd, curlsocktype) {
    return HttpClientKeepSocketPrivate(fd) ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

// A file as it is now: its size and modification time, "-" when it cannot be read. A
// certificate rewritten at the same path gets another stamp.
std::string FileStamp(const std::string& path) {
    if (path.empty())
        return "";
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return "-";
    const auto time = std::filesystem::last_write_time(path, ec);
    if (ec)
        return "-";
    return std::to_string(size) + "@" + std::to_string(time.time_since_epoch().count());
}
}  // namespace

HttpClient::HttpClient(const char* url) : url_(url ? url : "") {}
HttpClient::~HttpClient() = default;

bool HttpClient::GlobalInit() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return false;
    HttpClientPool::Open();
    return true;
}
void HttpClient::GlobalCleanup() {
    HttpClientPool::Close();
    curl_global_cleanup();
}

void HttpClient::SetClientCert(const char* cert, const char* key, const char* pass) {
    cert_ = cert ? cert : "";
    key_ = key ? key : "";
    hasPass_ = pass != nullptr;
    pass_ = pass ? pass : "";
}

void HttpClient::SetServerCert(const char* ca, bool verify) {
    ca_ = ca ? ca : "";
    verify_ = verify;
}

void HttpClient::SetTimeout(int connectMs, int totalMs) {
    connectMs_ = connectMs;
    totalMs_ = totalMs;
}

HttpClient::CancelScope::CancelScope(const std::atomic<bool>* flag) : flag_(flag), outer_(t_scope) {
    t_scope = this;
}

HttpClient::CancelScope::~CancelScope() {
    t_scope = outer_;
}

void HttpClient::AbortAll() {
    g_abortAll.store(true, std::memory_order_release);
}
void HttpClient::ResumeAll() {
    g_abortAll.store(false, std::memory_order_release);
}

bool HttpClient::Cancelled() const {
    if (g_abortAll.load(std::memory_order_acquire))
        return true;
    if (cancel_ && cancel_->load(std::memory_order_acquire))
        return true;
    for (const CancelScope* s = scope_; s; s = s->outer_)
        if (s->flag_ && s->flag_->load(std::memory_order_acquire))
            return true;
    return false;
}

int HttpClient::OnProgress(void* self, long long, long long, long long, long long) {
    return static_cast<HttpClient*>(self)->Cancelled() ? 1 : 0;
}

std::string HttpClient::PoolKey() const {
    // Everything the TLS handshake proved, and the files' state: a kept connection is only
    // ever used again with the same certificate, key and server check.
    std::string key;
    for (const std::string* part : {&cert_, &key_, &ca_}) {
        key += *part;
        key += '\0';
        key += FileStamp(*part);
        key += '\0';
    }
    key += hasPass_ ? "p" + pass_ : "-";
    key += '\0';
    key += verify_ ? 'v' : 'n';
    return key;
}

bool HttpClient::Post(const HttpForm* form, std::string* body) {
    std::string encoded = form ? form->Encode() : std::string();
    return Perform(&encoded, body);
}

bool HttpClient::Get(std::string* body) {
    return Perform(nullptr, body);
}

bool HttpClient::Perform(const std::string* postBody, std::string* body) {
    error_.clear();
    status_ = 0;
    // The progress callback runs on this thread, so it may look at this thread's scopes.
    scope_ = t_scope;
    if (Cancelled()) {
        error_ = "request cancelled";
        return false;
    }
    const std::string poolKey = PoolKey();
    CURL* curl = static_cast<CURL*>(HttpClientPool::Take(poolKey));
    if (!curl)
        curl = curl_easy_init();
    if (!curl) {
        error_ = "cannot create a libcurl handle";
        return false;
    }
    Answer received;
    received.limit = maxAnswer_;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // A new connection always makes a full handshake, as when every request had its own
    // handle: some servers refuse a resumed session while they verify client certificates.
    curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // A connection idle this long may have been dropped on the way without a word: make
    // a new one rather than wait out the time-out on it.
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, 30L);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, OnSocket);
    if (connectMs_ > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs_));
    if (totalMs_ > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(totalMs_));
    if (!cert_.empty()) {
        curl_easy_setopt(curl, CURLOPT_SSLCERT, cert_.c_str());
        curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!key_.empty()) {
        curl_easy_setopt(curl, CURLOPT_SSLKEY, key_.c_str());
        curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (hasPass_)
        curl_easy_setopt(curl, CURLOPT_KEYPASSWD, pass_.c_str());
    if (verify_) {
        if (!ca_.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, ca_.c_str());
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    } else {
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (postBody) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(postBody->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->data());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status_);
    curl_off_t announced = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (rc == CURLE_OK) {
        // The reset drops this request's options (and pointers to its buffers) but keeps
        // the connection for the next request with the same credentials.
        curl_easy_reset(curl);
        HttpClientPool::Give(poolKey, curl);
    } else {
        // A failed transfer keeps nothing: whatever state its connection is in, it goes.
        curl_easy_cleanup(curl);
    }
    curl_slist_free_all(headers);
    scope_ = nullptr;

    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        error_ = "request cancelled";
        return false;
    }
    if (rc == CURLE_WRITE_ERROR && received.tooLarge) {
        error_ = announced >= 0 ? "answer of " + std::to_string(announced) + " bytes"
                                : "answer of more than " + std::to_string(received.seen) + " bytes";
        error_ += " is larger than the limit of " + std::to_string(maxAnswer_) + " bytes";
        return false;
    }
    if (rc != CURLE_OK) {
        error_ = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return false;
    }
    if (status_ < 200 || status_ > 299) {
        // An error page is not an answer of the service: report it as a failure.
        error_ = "HTTP status " + std::to_string(status_);
        return false;
    }
    if (body)
        *body = std::move(received.body);
    return true;
}

}  // namespace halden_orvane
