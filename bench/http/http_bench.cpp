// Starts orv-dcenter on 127.0.0.59 and measures, with the agent's TLS settings: the
// round trip and this process's CPU time of one request (a new client object each, as the
// agent makes them), on the connection kept from the request before (as between
// GlobalInit and GlobalCleanup) and on a new connection each (outside them), and how long
// a request held by the server takes to end once its cancel flag is set. Prints one JSON
// line.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/tools/dcenter_fixture.h"
#include "utilif/HttpClient.h"
#include "utilif/HttpForm.h"

using halden_orvane::HttpClient;
using halden_orvane::HttpForm;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAddr = "127.0.0.59";

void Setup(HttpClient& c, const std::string& certs) {
    std::string pem = certs + "/agent.pem", ca = certs + "/ca.pem";
    c.SetUrl(std::string("https://") + kAddr + ":43777/agent.cgi");
    c.SetClientCert(pem.c_str(), pem.c_str(), nullptr);
    c.SetServerCert(ca.c_str(), true);
    c.SetTimeout(15000, 30000);
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

double CpuUs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// n requests one after another: their round trips in trips, false on a failure.
bool Requests(int n, const std::string& certs, std::vector<double>& trips, double& cpuUs) {
    trips.clear();
    const double cpu0 = CpuUs();
    for (int i = 0; i < n; ++i) {
        HttpClient c;
        Setup(c, certs);
        HttpForm f;
        f.Add("action", "rptstate");
        f.Add("data", "{}");
        auto t0 = Clock::now();
        if (!c.Post(&f, nullptr)) {
            fprintf(stderr, "http_bench: %s\n", c.LastErrorMsg().c_str());
            return false;
        }
        trips.push_back(Ms(Clock::now() - t0));
    }
    cpuUs = (CpuUs() - cpu0) / n;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 200;
    HttpClient::GlobalInit();
    std::string dir = dctest::MakeTempDir("orv-http-bench-"), why;
    dctest::DcenterProcess dc;
    if (!dctest::MakeCerts(dir + "/certs", {kAddr}, why) ||
        !dc.Start(kAddr, dir + "/certs", dir + "/state", why)) {
        fprintf(stderr, "http_bench: %s\n", why.c_str());
        return 1;
    }
    std::vector<double> kept, fresh;
    double keptCpu = 0, freshCpu = 0;
    if (!Requests(n, dir + "/certs", kept, keptCpu))
        return 1;
    HttpClient::GlobalCleanup();  // nothing kept from here on: a new connection each
    if (!Requests(n, dir + "/certs", fresh, freshCpu))
        return 1;
    HttpClient::GlobalInit();

    dc.WriteState("faults.json", R"({"getcmd":{"delay_ms":60000}})");
    std::vector<double> cancels;
    for (int i = 0; i < 5; ++i) {
        std::atomic<bool> stop{false};
        HttpClient c;
        Setup(c, dir + "/certs");
        c.SetCancelFlag(&stop);
        Clock::time_point set;
        std::thread t([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200 + 137 * i));
            set = Clock::now();
            stop = true;
        });
        HttpForm f;
        f.Add("action", "getcmd");
        c.Post(&f, nullptr);
        auto ended = Clock::now();
        t.join();
        cancels.push_back(Ms(ended - set));
    }
    dc.Stop();
    dctest::RemoveTree(dir);
    printf(
        "{\"requests\":%d,\"kept_round_trip_ms_p50\":%.2f,\"kept_round_trip_ms_p95\":%.2f,"
        "\"kept_cpu_us\":%.0f,\"new_round_trip_ms_p50\":%.2f,\"new_round_trip_ms_p95\":%.2f,"
        "\"new_cpu_us\":%.0f,\"cancel_ms_max\":%.1f,\"cancel_ms_p50\":%.1f}\n",
        n, Percentile(kept, 0.5), Percentile(kept, 0.95), keptCpu, Percentile(fresh, 0.5),
        Percentile(fresh, 0.95), freshCpu, *std::max_element(cancels.begin(), cancels.end()),
        Percentile(cancels, 0.5));
    HttpClient::GlobalCleanup();
    return 0;
}
