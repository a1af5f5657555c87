#include "bench/bare_sockets.h"

#include <memory>
#include <string>
#include <thread>

#include "standin/socket.h"

namespace vesk::bench {
namespace {

using standin::Socket;

constexpr uint32_t kAddress = standin::Loopback(2);

// With no reply bytes, nothing is awaited.
void Converse(benchmark::State& state, size_t requestBytes, size_t replyBytes) {
  const std::unique_ptr<Socket> listener = Socket::Bind(kAddress, 0);
  listener->Listen();
  const std::unique_ptr<Socket> near = Socket::Connect(kAddress, listener->port());
  const std::jthread server([far = listener->Accept(), requestBytes, replyBytes] {
    std::string request(requestBytes, '\0');
    const std::string reply(replyBytes, 'r');
    while (far->Read(request.data(), requestBytes) && (reply.empty() || far->Write({reply}))) {
    }
  });

  const std::string request(requestBytes, 'q');
  std::string reply(replyBytes, '\0');
  for (auto _ : state) {
    if (!near->Write({request}) || !near->Read(reply.data(), replyBytes)) {
      state.SkipWithError("the connection broke");
      break;
    }
  }
  near->Shutdown();
}

}  // namespace

Side BareStream(size_t writeBytes) {
  return [=](benchmark::State& state) {
    Converse(state, writeBytes, 0);
    state.SetBytesProcessed(state.iterations() * writeBytes);
  };
}

Side BareExchange(size_t requestBytes, size_t replyBytes) {
  return [=](benchmark::State& state) {
    Converse(state, requestBytes, replyBytes);
    state.SetBytesProcessed(state.iterations() * replyBytes);
  };
}

}  // namespace vesk::bench
