#include "DcenterServer.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "utilif/HttpUtil.h"
#include "utilif/JDocument.h"
#include "utilif/JsonBuilder.h"

using halden_orvane::JDocument;
using halden_orvane::JNode;
using halden_orvane::JsonBuilder;

namespace {

std::string Errcode(int code, const char* msg) {
    JsonBuilder b;
    b.StartObject().Int("errcode", code).String("errmsg", msg).EndObject();
    return b.ToString();
}

// {"errcode":0,"errmsg":"","recod_val":"<text>"}: the answers that carry JSON as text.
std::string WithRecord(const std::string& recod) {
    JsonBuilder b;
    b.StartObject().Int("errcode", 0).String("errmsg", "").String("recod_val", recod).EndObject();
    return b.ToString();
}

std::string PeerSubject(const httplib::Request& req) {
    if (!req.ssl)
        return std::string();
    X509* cert = SSL_get1_peer_certificate(req.ssl);
    if (!cert)
        return std::string();
    std::string out;
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
        char* p = nullptr;
        long n = BIO_get_mem_data(bio, &p);
        if (n > 0)
            out.assign(p, static_cast<size_t>(n));
        BIO_free(bio);
    }
    X509_free(cert);
    return out;
}

// Form fields in their order: the body's urlencoded pairs, then the URL's query.
std::vector<std::pair<std::string, std::string>> Fields(const httplib::Request& req,
                                                        const std::string& body) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    while (pos <= body.size() && !body.empty()) {
        size_t amp = body.find('&', pos);
        std::string piece =
            body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        if (!piece.empty()) {
            size_t eq = piece.find('=');
            out.emplace_back(halden_orvane::HttpUtil::UrlDecode(piece.substr(0, eq)),
                             eq == std::string::npos
                                 ? std::string()
                                 : halden_orvane::HttpUtil::UrlDecode(piece.substr(eq + 1)));
        }
        if (amp == std::string::npos)
            break;
        pos = amp + 1;
    }
    for (const auto& [k, v] : req.params)
        out.emplace_back(k, v);
    return out;
}

std::string FieldValue(const std::vector<std::pair<std::string, std::string>>& fields,
                       const char* name) {
    for (const auto& [k, v] : fields)
        if (k == name)
            return v;
    return std::string();
}

// The request log keeps what was sent but never an administrator's password: "pwd"
// of a JSON data object is logged as "***", and a data text that mentions one but
// cannot be read is left out whole.
std::string LoggedValue(const std::string& name, const std::string& value) {
    if (name != "data" || value.find("pwd") == std::string::npos)
        return value;
    JDocument doc;
    if (!doc.Parse(value) || !doc.IsObject())
        return "(unreadable data, " + std::to_string(value.size()) + " bytes)";
    JsonBuilder b;
    b.StartObject();
    for (JNode::Iterator m(doc); m.Next();) {
        if (std::string(m.Name()) == "pwd")
            b.String("pwd", "***");
        else
            b.Node(m.Name(), *m);
    }
    b.EndObject();
    return b.ToString();
}

// Threads that serve connections: each connection holds one while it waits for its next
// request, so there are enough for every agent, console and test client of a run.
constexpr size_t kConnectionThreads = 64;
// Requests on one connection before the server closes it.
constexpr size_t kRequestsPerConnection = 1000;

}  // namespace

struct DcenterServer::Connection {
    DcenterServer* server;
    int fd;
    long number;
};

int DcenterServer::ConnectionIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, ForgetConnection);
    return index;
}

void DcenterServer::OnTlsInfo(const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_START) || SSL_get_ex_data(ssl, ConnectionIndex()))
        return;
    auto* self = static_cast<DcenterServer*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    auto* c = new Connection{self, SSL_get_fd(ssl), 0};
    {
        std::lock_guard<std::mutex> lock(self->connMtx_);
        c->number = ++self->connSeq_;
        self->connections_.insert(c);
        // Accepted just as the server stops: it ends at once too.
        if (self->connsEnded_ && c->fd >= 0)
            shutdown(c->fd, SHUT_RDWR);
    }
    SSL_set_ex_data(const_cast<SSL*>(ssl), ConnectionIndex(), c);
}

void DcenterServer::ForgetConnection(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    auto* c = static_cast<Connection*>(ptr);
    if (!c)
        return;
    {
        std::lock_guard<std::mutex> lock(c->server->connMtx_);
        c->server->connections_.erase(c);
    }
    delete c;
}

long DcenterServer::ConnectionNumber(const SSL* ssl) {
    const auto* c =
        ssl ? static_cast<const Connection*>(SSL_get_ex_data(ssl, ConnectionIndex())) : nullptr;
    return c ? c->number : 0;
}

DcenterServer::DcenterServer(const DcenterOptions& opt) : opt_(opt), state_(opt.stateDir) {}
DcenterServer::~DcenterServer() = default;

bool DcenterServer::Bind(std::string& why) {
    std::string logPath = opt_.logPath.empty() ? state_.PathOf("requests.log") : opt_.logPath;
    if (!log_.Open(logPath)) {
        why = "cannot open the request log " + logPath;
        return false;
    }
    svr_ = std::make_unique<httplib::SSLServer>(opt_.cert.c_str(), opt_.key.c_str(),
                                                opt_.clientCa.c_str());
    if (!svr_->is_valid()) {
        why = "cannot load the server certificate, key or client CA";
        return false;
    }
    // Connections stay open between requests, as a client that polls keeps them; Stop ends
    // idle ones itself, since the library's wait for a next request does not look at it.
    svr_->new_task_queue = [] { return new httplib::ThreadPool(kConnectionThreads); };
    svr_->set_keep_alive_max_count(kRequestsPerConnection);
    svr_->set_keep_alive_timeout(opt_.keepAliveSec);
    // The library writes an answer's head and body apart: without this the body would
    // wait for the client's delayed acknowledgement of the head (40 ms) on a kept
    // connection, where no close pushes it out.
    svr_->set_tcp_nodelay(true);
    SSL_CTX_set_app_data(svr_->ssl_context(), this);
    SSL_CTX_set_info_callback(svr_->ssl_context(), OnTlsInfo);
    auto handler = [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
        std::string body;
        // Read the body ourselves: the library's own form parser caps urlencoded bodies.
        reader([&](const char* data, size_t n) {
            body.append(data, n);
            return true;
        });
        Handle(req, res, body);
    };
    svr_->Post(".*", handler);
    svr_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        Handle(req, res, std::string());
    });
    if (!svr_->bind_to_port(opt_.host.c_str(), opt_.port)) {
        why = "cannot listen on " + opt_.host + ":" + std::to_string(opt_.port);
        return false;
    }
    return true;
}

bool DcenterServer::Serve() {
    return svr_->listen_after_bind();
}

void DcenterServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(stopMtx_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    if (svr_)
        svr_->stop();
    // A connection waiting for its next request sees its end at once and closes.
    std::lock_guard<std::mutex> lock(connMtx_);
    connsEnded_ = true;
    for (const Connection* c : connections_)
        if (c->fd >= 0)
            shutdown(c->fd, SHUT_RDWR);
}

bool DcenterServer::Delay(int ms) {
    std::unique_lock<std::mutex> lock(stopMtx_);
    return !stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void DcenterServer::LogRequest(const httplib::Request& req, const std::string& body) {
    auto fields = Fields(req, body);
    for (auto& [k, v] : fields)
        v = LoggedValue(k, v);
    JsonBuilder b;
    b.StartObject();
    b.Int64("seq", ++seq_);
    b.Int64("time_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
    b.String("method", req.method);
    b.String("path", req.path);
    b.String("action", FieldValue(fields, "action"));
    b.StartObject("form");
    for (const auto& [k, v] : fields)
        b.String(k.c_str(), v);
    b.EndObject();
    b.StartArray("fields");
    for (const auto& [k, v] : fields)
        b.StartArray().String(nullptr, k).String(nullptr, v).EndArray();
    b.EndArray();
    b.String("cert_subject", PeerSubject(req));
    b.String("peer", req.remote_addr);
    b.Int64("conn", ConnectionNumber(req.ssl));
    b.EndObject();
    log_.Append(b.ToString());
}

void DcenterServer::Handle(const httplib::Request& req, httplib::Response& res,
                           const std::string& body) {
    LogRequest(req, body);
    auto fields = Fields(req, body);
    std::string action = FieldValue(fields, "action");
    std::string section = FieldValue(fields, "section");

    DcenterFault f = state_.Fault(action + ":" + section);
    if (!f.any)
        f = state_.Fault(action);
    if (f.delayMs > 0 && !Delay(f.delayMs)) {
        res.status = 503;
        return;
    }
    if (f.status > 0) {
        res.status = f.status;
        return;
    }
    std::string answer;
    if (f.empty)
        answer.clear();
    else if (f.hasBody)
        answer = f.body;
    else if (f.hasErrcode)
        answer = Errcode(f.errcode, f.errmsg.c_str());
    else
        answer = Answer(req.path, action, section, FieldValue(fields, "data"));
    res.status = 200;
    if (f.bodyBytes > 0) {
        SetHugeAnswer(res, static_cast<size_t>(f.bodyBytes));
        return;
    }
    if (f.resetAfter >= 0) {
        SetCutAnswer(res, std::move(answer), static_cast<size_t>(f.resetAfter));
        return;
    }
    res.set_content(answer, "application/json");
}

void DcenterServer::SetHugeAnswer(httplib::Response& res, size_t size) {
    // A well-formed start and end around one long string, made piece by piece so the
    // simulator never holds the whole answer.
    static const std::string head = R"({"errcode":0,"recod_val":")", tail = R"("})";
    size = std::max(size, head.size() + tail.size());
    res.set_content_provider(size, "application/json",
                             [size](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string piece;
                                 const size_t n = std::min<size_t>(length, 64 * 1024);
                                 for (size_t i = offset; i < offset + n; ++i) {
                                     if (i < head.size())
                                         piece += head[i];
                                     else if (i >= size - tail.size())
                                         piece += tail[i - (size - tail.size())];
                                     else
                                         piece += 'x';
                                 }
                                 return sink.write(piece.data(), piece.size());
                             });
}

void DcenterServer::SetCutAnswer(httplib::Response& res, std::string answer, size_t cut) {
    // The length announced is the whole answer's; failing the provider after cut bytes
    // makes the server drop the connection in the middle of the body.
    const size_t size = answer.size();
    res.set_content_provider(
        size, "application/json",
        [answer = std::move(answer), cut](size_t offset, size_t length, httplib::DataSink& sink) {
            if (offset >= cut)
                return false;
            return sink.write(answer.data() + offset, std::min(length, cut - offset));
        });
}

std::string DcenterServer::Answer(const std::string& path, const std::string& action,
                                  const std::string& section, const std::string& data) {
    if (path == "/nodelog.cgi")
        return action == "log" ? Errcode(0, "") : Errcode(1, "unknown action");
    if (path == "/config.cgi") {
        if (action != "get")
            return Errcode(1, "unknown action");
        std::string text;
        int rc = state_.ConfigSection(section, text);
        if (rc != 0)
            return Errcode(rc, rc == 1 ? "no such section" : "section unreadable");
        JDocument doc;
        doc.Parse(text);
        JsonBuilder b;
        b.StartObject().Int("errcode", 0).String("errmsg", "").Node("data", doc).EndObject();
        return b.ToString();
    }
    if (path != "/agent.cgi")
        return Errcode(1, "unknown path");

    if (action == "test" || action == "setcmdrsp" || action == "rptstate" || action == "rptinfo")
        return Errcode(0, "");
    if (action == "getrule")
        return WithRecord(state_.JsonFileText("policy.json", "[]"));
    if (action == "getcmd") {
        std::string cmds = state_.TakeCommands();
        return WithRecord(cmds);
    }
    if (action == "get_monitor")
        return WithRecord(state_.JsonFileText("interfaces.json", "[]"));

    JDocument req;
    if (!req.Parse(data) || !req.IsObject())
        return Errcode(1, "bad request format");
    if (action == "set_monitor")
        return state_.SetMonitor(req.Value("interface"), req.ValueBool("status", false))
                   ? Errcode(0, "")
                   : Errcode(1, "no such interface");
    if (action == "regstagent" || action == "cancelagent") {
        if (!state_.CheckAccount(req.Value("user"), req.Value("pwd")))
            return Errcode(2, "user or password is wrong");
        std::string ssid = req.Value("ssid");
        if (action == "cancelagent") {
            state_.Cancel(ssid);
            return Errcode(0, "");
        }
        std::string agentId;
        int rc = state_.Register(ssid, req.Value("agent_name"), req.Value("engine_ip"), agentId);
        if (rc != 0)
            return Errcode(rc, rc == 4 ? "the agent name is already used" : "state not saved");
        return WithRecord("[" + state_.RegistrationRecord(agentId) + "]");
    }
    return Errcode(1, "unknown action");
}
