// Starts orv-dcenter on 127.0.0.59 and measures, with the agent's TLS settings:
// the round trip of one request (a new client and connection each, as the agent
// makes them), and how long a request held by the server takes to end once its
// cancel flag is set. Prints one JSON line.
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
    std::vector<double> trips;
    for (int i = 0; i < n; ++i) {
        HttpClient c;
        Setup(c, dir + "/certs");
        HttpForm f;
        f.Add("action", "rptstate");
        f.Add("data", "{}");
        auto t0 = Clock::now();
        if (!c.Post(&f, nullptr)) {
            fprintf(stderr, "http_bench: %s\n", c.LastErrorMsg().c_str());
            return 1;
        }
        trips.push_back(Ms(Clock::now() - t0));
    }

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
        "{\"requests\":%d,\"round_trip_ms_p50\":%.2f,\"round_trip_ms_p95\":%.2f,"
        "\"cancel_ms_max\":%.1f,\"cancel_ms_p50\":%.1f}\n",
        n, Percentile(trips, 0.5), Percentile(trips, 0.95),
        *std::max_element(cancels.begin(), cancels.end()), Percentile(cancels, 0.5));
    HttpClient::GlobalCleanup();
    return 0;
}
