// A stand-in voice-conversion worker for the tests. Installed as <ai_voice>/.venv/bin/python, it
// is started with "-u <ai_voice>/rvc_worker.py" and reads its behaviour from that file, one
// "key=value" a line:
//   mode=echo|loadfail|wrongtype|die|hang   (default echo)
//   gain=0.5        echo: the reply is the block times this
//   time_us=12400   echo: the processing time reported in each reply
//   message=...     loadfail: the error text of the load reply
//   die_after=3     die: exits without answering the (n+1)th audio packet
//   errline=...     written to standard error on the first audio packet
//   trace=/path     each packet received is appended as a line: START, LOAD <text>, PARAMS p i c r,
//                   AUDIO, QUIT
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::map<std::string, std::string> cfg;
std::FILE* trace = nullptr;

void note(const std::string& s) {
    if (!trace) return;
    std::fprintf(trace, "%s\n", s.c_str());
    std::fflush(trace);
}

bool read_all(void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n) {
        ssize_t r = ::read(0, b, n);
        if (r <= 0) return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}
void write_all(const void* p, size_t n) {
    auto* b = static_cast<const char*>(p);
    while (n) {
        ssize_t r = ::write(1, b, n);
        if (r <= 0) std::_Exit(3);
        b += r;
        n -= static_cast<size_t>(r);
    }
}
void reply(uint32_t type, uint32_t extra, const std::string& payload) {
    uint32_t h[4] = {0x52564331u, type, static_cast<uint32_t>(payload.size()), extra};
    write_all(h, 16);
    write_all(payload.data(), payload.size());
}
std::string get(const std::string& k, const std::string& d = "") {
    auto it = cfg.find(k);
    return it == cfg.end() ? d : it->second;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::ifstream f(argv[2]);
    for (std::string line; std::getline(f, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) cfg[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (auto t = get("trace"); !t.empty()) trace = std::fopen(t.c_str(), "a");
    const std::string mode = get("mode", "echo");
    const float gain = std::stof(get("gain", "1"));
    const uint32_t time_us = static_cast<uint32_t>(std::stoul(get("time_us", "0")));
    const int die_after = std::stoi(get("die_after", "3"));
    if (mode == "hang") std::signal(SIGTERM, SIG_IGN);
    note("START");
    note("PID " + std::to_string(::getpid()));
    int audio = 0;
    for (;;) {
        uint32_t h[4];
        if (!read_all(h, 16)) {
            note("EOF");
            if (mode == "hang") for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            return 0;
        }
        if (h[0] != 0x52564331u) return 4;
        std::string payload(h[2], '\0');
        if (h[2] && !read_all(payload.data(), h[2])) return 5;
        switch (h[1]) {
        case 2:
            note("LOAD " + payload);
            if (mode == "loadfail") reply(2, 1, get("message", "model refused"));
            else if (mode == "wrongtype") reply(1, 0, std::string(1920, '\0'));
            else reply(2, 0, "");
            break;
        case 3: {
            float p[4];
            std::memcpy(p, payload.data(), 16);
            char buf[128];
            std::snprintf(buf, sizeof buf, "PARAMS %g %g %g %g", p[0], p[1], p[2], p[3]);
            note(buf);
            break;
        }
        case 1: {
            note("AUDIO");
            if (auto e = get("errline"); !e.empty() && audio == 0) {
                std::fprintf(stderr, "%s\n", e.c_str());
                std::fflush(stderr);
            }
            ++audio;
            if (mode == "hang") for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            if (mode == "die" && audio > die_after) std::_Exit(0);
            std::vector<float> s(480);
            std::memcpy(s.data(), payload.data(), 1920);
            for (float& x : s) x *= gain;
            reply(1, time_us, std::string(reinterpret_cast<const char*>(s.data()), 1920));
            break;
        }
        case 4:
            note("QUIT");
            break;
        default:
            break;
        }
    }
}
