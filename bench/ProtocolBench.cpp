// Throughput of the message framing: encode and decode, in bytes of wire data.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "libs/quorl/net/Protocol.hpp"

using libs::quorl::net::Protocol;

namespace {

// A message like the server's data replies: attributes and an XML body.
std::u16string message(size_t bodyBytes) {
  std::u16string body;
  while (body.size() < bodyBytes) body += u"<item name=\"sword\" count=\"3\">r\u00e9sum\u00e9 & more</item>";
  return u"<msg id=\"dataload\" type=\"4\" user=\"20261212T144100M001\">" + body + u"</msg>";
}

void BM_Encode(benchmark::State& state) {
  const std::u16string text = message(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string wire = Protocol::encode(text);
    bytes += wire.size();
    benchmark::DoNotOptimize(wire);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The encoder the network thread uses: the same bytes, made one block of the
// default block size (1024 bytes) at a time.
void BM_EncodeInBlocks(benchmark::State& state) {
  const std::u16string text = message(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    Protocol::Encoder encoder(text);
    for (std::string_view block = encoder.next(1024); !block.empty(); block = encoder.next(1024)) {
      benchmark::DoNotOptimize(block.data());
      bytes += block.size();
      encoder.consume(block.size());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_Decode(benchmark::State& state) {
  const std::string wire = Protocol::encode(message(static_cast<size_t>(state.range(0))));
  Protocol protocol(Protocol::MAX_MSG_BUF_SIZE);
  for (auto _ : state) {
    // Fed in reads of the network thread's size.
    for (size_t at = 0; at < wire.size(); at += Protocol::BUFFER_SIZE) {
      auto messages = protocol.decode(std::string_view(wire).substr(at, Protocol::BUFFER_SIZE));
      benchmark::DoNotOptimize(messages);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

}  // namespace

BENCHMARK(BM_Encode)->Arg(100)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_EncodeInBlocks)->Arg(100)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Decode)->Arg(100)->Arg(4096)->Arg(1 << 20);
