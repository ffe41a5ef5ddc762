// Bytes per second of a toy protocol over the connection framework (one
// main-loop thread, totals at 1,048,576 kbit/s) against a plain blocking
// send loop over the same kind of loopback connections, both into one
// draining receiver thread; and one idle pump pass over a pool of 1,000
// connections with nothing to do.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "shared/net/connection/client_connection.h"
#include "shared/net/connection/client_multiplexer.h"
#include "shared/net/connection/client_state_machine.h"
#include "shared/net/socket/select_set.h"

namespace {

using namespace vireloft;

// 268,435,456 bytes, shared equally by integer division. The connection count must divide it, as 1
// and 16 do (16 gives 16,777,216 each); a remainder would never be sent, and the waits for the
// full total would not end.
constexpr int64_t kTotalBytes = int64_t(256) << 20;
constexpr int kChunk = 64 * 1024;

// A listener on 127.0.0.1 whose thread accepts and drains every connection.
class Drain {
 public:
  // Port 0 in the bind lets the kernel choose a free port, which getsockname then reads back. The
  // thread starts last because Run uses listener_ at once.
  Drain() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listener_, 64);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // Run sees the flag after its current poll, which lasts at most 50 ms. The join has to come
  // before the close, since the thread polls listener_ until it ends.
  ~Drain() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  int64_t received() const { return received_; }

 private:
  void Run() {
    // Slot 0 stays the listener; accepted connections follow from slot 1.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    std::vector<char> buffer(1 << 20);
    while (!stop_) {
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      // Walks from the back so that erasing slot i moves only entries already visited, and stops
      // before the listener in slot 0.
      for (size_t i = fds.size(); i-- > 1;) {
        if (fds[i].revents == 0) continue;
        long n = recv(fds[i].fd, buffer.data(), buffer.size(), 0);
        // Zero means the peer closed and a negative value an error; either way the connection is
        // dropped.
        if (n > 0) {
          received_ += n;
        } else {
          close(fds[i].fd);
          fds.erase(fds.begin() + long(i));
        }
      }
      // Accepting comes after the receive walk, so a new entry, which has no poll result yet, is
      // first looked at in the next round. One connection is taken a round; others waiting keep
      // the listener readable.
      if (fds[0].revents & POLLIN) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
  }

  int listener_ = -1;
  int port_ = 0;
  // Both are shared between the drain thread and the benchmark's thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> received_{0};
  std::thread thread_;
};

// Hands out chunks of a fixed block until its share is produced.
class ChunkProducer : public CDeferredReply {
 public:
  explicit ChunkProducer(int64_t bytes) : left_(bytes), block_(kChunk, 'q') {}
  // Returns 1 after appending a chunk and 0 once nothing is left. A share of 16,777,216 bytes
  // takes 256 calls of 65,536 each, and the next call returns 0; a share that is no multiple ends
  // with a shorter chunk.
  int Poll(CSendBuffer& buffer) override {
    if (left_ <= 0) return 0;
    int n = left_ < kChunk ? int(left_) : kChunk;
    buffer.AppendBytes(n, block_.data());
    left_ -= n;
    return 1;
  }
  int IsComplete() override { return 1; }

 private:
  int64_t left_;
  std::string block_;
};

enum { kConnect = 0, kSend = 1, kDone = 2 };

// One connection that sends `share` bytes and expects no reply. The pool has to set `share` before
// the send state runs, because SendCommand builds the producer from it.
class Sender : public CClientConnection {
 public:
  int BuildStates() override {
    auto machine = std::make_unique<CClientStateMachine>();
    machine->initialState = kConnect;
    machine->finishedState = kDone;
    machine->errorState = kDone;
    SetStateMachine(std::move(machine));
    // Chains the states by number: kConnect leads to kSend, kSend to kDone, and kDone to itself.
    for (int id : {kConnect, kSend, kDone}) {
      std::unique_ptr<CStateRecord> record =
          std::make_unique<CStateRecord>(id, id == kDone ? kDone : id + 1, kDone, nullptr);
      AddStateRecord(record);
    }
    return 0;
  }
  int GetProtocolId() override { return 0; }
  const char* GetProtocolName() override { return "BULK"; }
  int RunState() override { return 0; }
  bool ReadResponse(CStateRecord*, int*, CStrBuf&) override { return false; }
  int HandleResponse(CStateRecord* record, int, const CStrBuf&) override { return record->id; }
  // The first call installs the producer and returns its own state, so the record stays current
  // while the data goes out. A later call finds `started` set and moves on to the next state.
  int SendCommand(CStateRecord* record) override {
    if (started) return record->nextState;
    started = true;
    sendBuffer->producer = std::make_unique<ChunkProducer>(share);
    SetSending(1);
    return record->id;
  }
  int64_t share = 0;
  bool started = false;
};

class SenderPool : public CClientMultiplexer {
 public:
  SenderPool(int count, int port, int64_t share)
      : CClientMultiplexer("Bench", count), port_(port), share_(share) {}
  CConnection* CreateConnection() override { return new Sender(); }
  // Gives each connection its share once. `started` is set in SendCommand and not cleared here, so
  // a sender that has finished is not activated again.
  bool ActivateConnection(CConnection* connection, CSelectSet*) override {
    auto* sender = static_cast<Sender*>(connection);
    if (sender->started || port_ == 0) return false;
    sender->share = share_;
    sender->SetTarget("127.0.0.1", port_, nullptr);
    sender->SetState(kConnect);
    return true;
  }
  // The counter ends both waiting loops of ToyProtocol, which would otherwise wait for bytes that
  // no longer come.
  bool OnConnectionError(CConnection* connection, int, const char*) override {
    static_cast<Sender*>(connection)->Disconnect(0);
    ++errors;
    return false;
  }
  // A sender counts as finished only if it has started and is inactive again, so one still waiting
  // for activation is not mistaken for a finished one. An empty pool is unfinished, which keeps
  // the loop pumping until connections exist.
  bool Finished() const {
    for (int i = 0; i < ConnectionCount(); ++i) {
      auto* sender = static_cast<Sender*>(ConnectionAt(i));
      if (!sender->started || sender->IsActive() != 0) return false;
    }
    return ConnectionCount() > 0;
  }
  int errors = 0;

 private:
  int port_;
  int64_t share_;
};

void ToyProtocol(benchmark::State& state) {
  const int connections = int(state.range(0));
  for (auto _ : state) {
    Drain drain;
    SenderPool pool(connections, drain.port(), kTotalBytes / connections);
    pool.SetBandwidth(1048576, 1048576);
    CSelectSet set;
    bool moved = false;
    // The loop ends when the senders are done, but bytes may still sit in socket buffers; the wait
    // on the drain's count after it makes the time cover delivery.
    while (!pool.Finished() && pool.errors == 0) {
      set.Clear();
      pool.PrepareSelect(set);
      // After a pass that moved data the wait is zero, so sending goes on at once; otherwise it
      // blocks until a socket is ready or the limit passes.
      set.WaitAny(moved ? 0 : 1000);
      moved = pool.Poll(&set);
    }
    while (drain.received() < kTotalBytes && pool.errors == 0) std::this_thread::yield();
    if (pool.errors != 0) state.SkipWithError("a connection failed");
  }
  state.SetBytesProcessed(state.iterations() * kTotalBytes);
}

void BlockingLoop(benchmark::State& state) {
  const int connections = int(state.range(0));
  std::string block(16 * 1024, 'q');
  for (auto _ : state) {
    // Built and destroyed inside the timed loop, as in ToyProtocol, so the thread's start and its
    // join count in both results.
    Drain drain;
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(uint16_t(drain.port()));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      fds.push_back(fd);
    }
    std::vector<int64_t> left(size_t(connections), kTotalBytes / connections);
    // Each pass sends up to 16 KiB on every connection with bytes left. `more` is set whenever one
    // had some, so the last pass finds all shares at zero and ends the loop.
    for (bool more = true; more;) {
      more = false;
      for (int i = 0; i < connections; ++i) {
        if (left[size_t(i)] <= 0) continue;
        size_t n = left[size_t(i)] < int64_t(block.size()) ? size_t(left[size_t(i)]) : block.size();
        // send may take less than asked, so only the accepted count is subtracted. MSG_NOSIGNAL
        // turns a broken connection into an error return instead of a SIGPIPE that would end the
        // program.
        long sent = send(fds[size_t(i)], block.data(), n, MSG_NOSIGNAL);
        if (sent > 0) left[size_t(i)] -= sent;
        more = true;
      }
    }
    for (int fd : fds) close(fd);
    while (drain.received() < kTotalBytes) std::this_thread::yield();
  }
  state.SetBytesProcessed(state.iterations() * kTotalBytes);
}

// A pool whose connections never get work.
class IdlePool : public CClientMultiplexer {
 public:
  explicit IdlePool(int count) : CClientMultiplexer("Idle", count) {}
  CConnection* CreateConnection() override { return new Sender(); }
  bool ActivateConnection(CConnection*, CSelectSet*) override { return false; }
  bool OnConnectionError(CConnection*, int, const char*) override { return false; }
};

void IdlePollPass(benchmark::State& state) {
  IdlePool pool(int(state.range(0)));
  // Called before the timed loop so that its cost stays out of the measured passes.
  pool.AdjustConnections();
  CSelectSet set;
  for (auto _ : state) {
    set.Clear();
    pool.PrepareSelect(set);
    benchmark::DoNotOptimize(pool.Poll(&set));
  }
  // Items are connections, so the rate reads as connections visited per second rather than passes.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// One iteration already moves 256 MiB. Real time is used because the drain thread's work does not
// show in this thread's CPU time.
BENCHMARK(ToyProtocol)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BlockingLoop)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(IdlePollPass)->Arg(1000)->Unit(benchmark::kMicrosecond);
