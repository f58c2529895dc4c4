// CPU time the network thread spends per second of wall time while its
// connections are idle, for 0 and 1000 connected clients (loopback).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libs/quorl/net/ServerSocket.hpp"
#include "libs/quorl/net/SocketEvent.hpp"

using namespace libs::quorl::net;
using libs::quorl::util::EventDispatcher;

namespace {

// Re-arms acceptance after every accepted client, as the server does.
class Arming : public SocketListener {
 public:
  // Runs for each socket event; on CONNECTED it asks the server to accept again so the next client
  // is taken, then counts the event for the waits in the benchmark.
  void handleSocketEvent(const SocketEvent& e) override {
    if (e.getID() == SocketEvent::CONNECTED) {
      if (auto server = this->server.lock()) server->accept();
      connected.fetch_add(1);
    }
  }
  // Weak, so the listener does not keep the server alive; lock() yields null once the server is
  // gone, and then no accept is asked for.
  std::weak_ptr<ServerSocket> server;
  // Atomic because events raise it while the benchmark thread polls it in its wait loops.
  std::atomic<int> connected{0};
};

// The ids of this process's threads, as the names in /proc/self/task with "." and ".." skipped;
// taken before and after listen to find the thread listen starts.
std::set<std::string> threads() {
  std::set<std::string> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ids.insert(entry->d_name);
    }
    ::closedir(dir);
  }
  return ids;
}

// Nanoseconds a thread of this process has run on a CPU.
double cpuNanos(const std::string& tid) {
  // The first field of schedstat is the thread's time on a CPU in nanoseconds; if the file cannot
  // be read, the result stays 0.
  std::ifstream in("/proc/self/task/" + tid + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns;
}

int connectClient(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

void BM_NetworkThreadIdle(benchmark::State& state) {
  // Raises the soft limit on open descriptors to the hard limit: with 1000 clients this process
  // holds both the 1000 client ends and the server's accepted ends.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  const int clients = static_cast<int>(state.range(0));
  EventDispatcher dispatcher;
  auto listener = std::make_shared<Arming>();
  auto server = std::make_shared<ServerSocket>(dispatcher, listener);
  listener->server = server;
  const std::set<std::string> before = threads();
  server->listen(0);
  std::string network;
  // A thread absent before listen is the network thread; if there are several, the last in the
  // set's order is kept.
  for (const std::string& tid : threads()) {
    if (!before.count(tid)) network = tid;
  }
  while (listener->connected.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) fds.push_back(connectClient(server->getLocalPort()));
  while (listener->connected.load() < clients + 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait loops count one CONNECTED event beyond the clients, so the count reaches 1 before any
  // client connects; with 1000 clients they wait for 1001. The pause lets the thread settle before
  // measuring.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  double cpu = 0, wall = 0;
  // Each iteration sleeps 2 s and adds the network thread's CPU time over that span; with manual
  // time the iteration's time is that measured wall time.
  for (auto _ : state) {
    const double startCpu = cpuNanos(network);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += cpuNanos(network) - startCpu;
    wall += seconds;
    state.SetIterationTime(seconds);
  }
  // For example 6 s of wall time over 3 iterations and 12,000,000 ns of CPU give 12 / 6 = 2 ms per
  // second.
  state.counters["cpu_ms_per_s"] = cpu / 1e6 / wall;
  state.counters["clients"] = clients;
  // The server is stopped and its thread joined before the client sockets are closed.
  server->disconnect();
  server->join();
  for (int fd : fds) ::close(fd);
}

}  // namespace

BENCHMARK(BM_NetworkThreadIdle)->Arg(0)->Arg(1000)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);
