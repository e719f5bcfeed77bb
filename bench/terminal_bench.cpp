// Measures GET /terminal next to a bare pseudo-terminal, in the same run:
// keystroke echo (p50, p99) through the service and on a bare terminal, 64
// MiB written to the terminal through the service and read from a bare
// master, and the service's memory growth meanwhile. Prints a Markdown table.
//
//   nimbrel_bench_terminal [--smoke]   (--smoke: tiny, only checks it works)

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process/pty_child.h"
#include "http_client.h"
#include "service_process.h"
#include "stats.h"
#include "ws_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nimbrel::process::Arguments;
using nimbrel::process::start_on_terminal;
using nimbrel::process::TerminalChild;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Reads from `fd` what arrives within `limit`; "" when nothing does.
std::string read_within(int fd, std::chrono::milliseconds limit) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return {};
  char buffer[65536];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TerminalChild bare(const std::vector<std::string>& argv) {
  auto started = start_on_terminal(*Arguments::make(argv), {80, 24});
  check(started.ok(), started.ok() ? "" : started.error());
  return std::move(*started);
}

// Waits until the echo program has its terminal in raw mode: until then the
// terminal driver echoes too.
void settle_bare_echo(int master) {
  for (int i = 0; i < 100; ++i) {
    check(::write(master, "w", 1) == 1, "write to the bare terminal");
    std::this_thread::sleep_for(20ms);
    const std::string seen = read_within(master, 100ms);
    if (seen == "w") return;
  }
  throw std::runtime_error("the bare echo program never answered alone");
}

void settle_service_echo(nimbrel::e2e::WsClient& client) {
  for (int i = 0; i < 100; ++i) {
    client.send_binary("w");
    std::this_thread::sleep_for(20ms);
    const std::string seen = client.poll_output(100ms);
    if (seen == "w") return;
  }
  throw std::runtime_error("the echo program behind the service never answered alone");
}

struct Row {
  std::string measure;
  std::string service;
  std::string bare;
  std::string target;
  bool met;
};

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

int run(bool smoke) {
  char work_template[] = "/tmp/nimbrel-bench-terminal.XXXXXX";
  check(::mkdtemp(work_template) != nullptr, "mkdtemp");
  const fs::path work = work_template;
  fs::create_directory(work / "bin");
  fs::create_symlink(NIMBREL_BENCH_FAKE_DOCKER_TTY, work / "bin" / "docker");
  const char* own_path = std::getenv("PATH");
  nimbrel::support::Launch launch;
  launch.binary = NIMBREL_BENCH_SERVICE;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).substr(0, 5) != "PATH=") launch.env.emplace_back(*entry);
  }
  launch.env.push_back("PATH=" + (work / "bin").string() + ":" + (own_path ? own_path : ""));
  launch.work_dir = work.string();
  nimbrel::support::ServiceProcess service(launch);
  service.wait_listening();
  const std::string fake = NIMBREL_BENCH_FAKE_DOCKER_TTY;

  // Keystroke echo, one byte at a time, bare and through the service in turns.
  const int probes = smoke ? 20 : 2000;
  std::vector<double> bare_echo;
  std::vector<double> service_echo;
  std::vector<double> flooded_echo;
  const int flood_mib = smoke ? 4 : 64;
  const int flood_commands = smoke ? 1 : 5;
  {
    TerminalChild echo = bare({fake, "echo"});
    settle_bare_echo(echo.master.get());
    nimbrel::e2e::WsClient client;
    client.send_text(R"({"textoComando":"docker echo","cols":80,"rows":24})");
    settle_service_echo(client);
    for (int i = 0; i < probes; ++i) {
      auto start = Clock::now();
      check(::write(echo.master.get(), "a", 1) == 1, "bare write");
      check(read_within(echo.master.get(), 5000ms) == "a", "bare echo");
      bare_echo.push_back(ms_since(start));
      start = Clock::now();
      client.send_binary("a");
      std::string seen;
      while (seen.empty()) {
        auto message = client.read(5000ms);
        check(message && !message->text, "echo through the service");
        seen = message->data;
      }
      check(seen == "a", "echo through the service: " + seen);
      service_echo.push_back(ms_since(start));
    }
    // The same while other clients' commands write 64 MiB each, collected
    // and sent back: the terminal waits only its turns of the one thread.
    std::atomic<bool> flooding{true};
    std::string flood_failure;
    std::thread commands([&] {
      try {
        nimbrel::support::Connection connection;
        const std::string request = nimbrel::support::request_text(
            "POST", "/execute", R"({"textoComando":"docker flood )" + std::to_string(flood_mib) + "\"}",
            {{"Content-Type", "application/json"}});
        for (int i = 0; i < flood_commands; ++i) {
          const auto reply = connection.exchange(request);
          if (reply.status != 200) throw std::runtime_error("status " + std::to_string(reply.status));
        }
      } catch (const std::exception& e) {
        flood_failure = e.what();
      }
      flooding = false;
    });
    while (flooding) {
      const auto start = Clock::now();
      client.send_binary("b");
      std::string seen;
      while (seen.empty()) {
        auto message = client.read(5000ms);
        check(message && !message->text, "echo through the service while commands flood");
        seen = message->data;
      }
      check(seen == "b", "echo through the service while commands flood: " + seen);
      flooded_echo.push_back(ms_since(start));
    }
    commands.join();
    check(flood_failure.empty(), "the flooding command: " + flood_failure);
    client.send_binary("\x04");
    check(client.read_until_text(5000ms).text.find("\"returncode\":0") != std::string::npos,
          "echo program's outcome");
    check(::write(echo.master.get(), "\x04", 1) == 1, "bare end");
    while (!echo.child.try_reap()) std::this_thread::sleep_for(1ms);
  }

  // Output: the same bytes read from a bare master and through the service.
  const int mib = smoke ? 4 : 64;
  const int rounds = smoke ? 1 : 3;
  const std::size_t expected = static_cast<std::size_t>(mib) * 1024 * 1024;
  std::vector<double> bare_rate;
  std::vector<double> service_rate;
  double growth_mib = 0;
  const auto before = service.memory();
  for (int round = 0; round < rounds; ++round) {
    {
      auto start = Clock::now();
      TerminalChild flood = bare({fake, "flood", std::to_string(mib)});
      std::size_t got = 0;
      std::vector<char> buffer(65536);
      for (;;) {
        const ssize_t n = ::read(flood.master.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO: the program has let its terminal go
        got += static_cast<std::size_t>(n);
      }
      bare_rate.push_back(static_cast<double>(got) / (1024.0 * 1024.0) / (ms_since(start) / 1000));
      check(got == expected, "bare flood read " + std::to_string(got) + " bytes");
      while (!flood.child.try_reap()) std::this_thread::sleep_for(1ms);
    }
    {
      auto start = Clock::now();
      nimbrel::e2e::WsClient client;
      client.send_text("{\"textoComando\":\"docker flood " + std::to_string(mib) +
                       "\",\"cols\":80,\"rows\":24}");
      std::size_t got = 0;
      for (;;) {
        auto message = client.read(30000ms);
        check(message.has_value(), "the flood's connection closed before its outcome");
        if (message->text) {
          check(message->data.find("\"returncode\":0") != std::string::npos, message->data);
          break;
        }
        got += message->data.size();
      }
      service_rate.push_back(static_cast<double>(got) / (1024.0 * 1024.0) /
                             (ms_since(start) / 1000));
      check(got == expected, "flood through the service: " + std::to_string(got) + " bytes");
    }
  }
  growth_mib = service.memory().peak_mib - before.rss_mib;

  using nimbrel::bench::percentile;
  const double echo_p50 = percentile(service_echo, 50);
  const double echo_p99 = percentile(service_echo, 99);
  const double bare_p50 = percentile(bare_echo, 50);
  const double bare_p99 = percentile(bare_echo, 99);
  const double rate = nimbrel::bench::median(service_rate);
  const double base_rate = nimbrel::bench::median(bare_rate);
  const std::vector<Row> rows = {
      {"keystroke echo p50 (ms)", fixed(echo_p50, 3), fixed(bare_p50, 3), "-", true},
      {"keystroke echo p99 (ms)", fixed(echo_p99, 3), fixed(bare_p99, 3), "< bare + 1 ms",
       echo_p99 < bare_p99 + 1.0},
      {"keystroke echo p99 while commands write " + std::to_string(flood_mib) + " MiB each (ms; " +
           std::to_string(flooded_echo.size()) + " probes)",
       fixed(percentile(flooded_echo, 99), 3), fixed(bare_p99, 3), "-", true},
      {"keystroke echo worst while commands write " + std::to_string(flood_mib) + " MiB each (ms)",
       fixed(nimbrel::bench::maximum(flooded_echo), 3), "-", "< 5 ms",
       nimbrel::bench::maximum(flooded_echo) < 5.0},
      {std::to_string(mib) + " MiB of terminal output (MiB/s)", fixed(rate, 0), fixed(base_rate, 0),
       ">= half of bare", rate >= base_rate / 2},
      {"service's memory growth meanwhile (MiB)", fixed(growth_mib, 1), "-", "< 16",
       growth_mib < 16},
  };
  std::cout << "| terminal | service | bare | target | met |\n|---|---|---|---|---|\n";
  for (const auto& row : rows) {
    std::cout << "| " << row.measure << " | " << row.service << " | " << row.bare << " | "
              << row.target << " | " << (row.met ? "yes" : "**no**") << " |\n";
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
  try {
    return run(smoke);
  } catch (const std::exception& e) {
    std::cerr << "nimbrel_bench_terminal: " << e.what() << "\n";
    return 1;
  }
}
