#include "bench/bare_sockets.h"

#include <memory>
#include <string>
#include <thread>

#include "fs/common/security/security.h"
#include "standin/envelope.h"
#include "standin/socket.h"

namespace vesk::bench {
namespace {

using standin::Socket;

constexpr uint32_t kAddress = standin::Loopback(2);

// What travels in one direction, as one end holds it. Without bytes, nothing travels.
class Message {
 public:
  Message(size_t bytes, Data data)
      : plain_(bytes, 'x'),
        envelope_(data == Data::kSealed ? bytes + standin::kEnvelopeOverhead : 0, '\0') {}

  bool SendFromNear(Socket& socket) {
    if (envelope_.empty()) return socket.Write({plain_});
    return fs::Security::Encrypt(Bytes(key_), key_.size(), Bytes(plain_), plain_.size(),
                                 Bytes(envelope_), envelope_.size(), nullptr) == 0 &&
           socket.Write({envelope_});
  }

  bool ReceiveAtFar(Socket& socket) {
    if (envelope_.empty()) return socket.Read(plain_.data(), plain_.size());
    return socket.Read(envelope_.data(), envelope_.size()) && standin::Unseal(key_, envelope_);
  }

  bool SendFromFar(Socket& socket) {
    return envelope_.empty() ? socket.Write({plain_}) : socket.Write({standin::Seal(key_, plain_)});
  }

  bool ReceiveAtNear(Socket& socket) {
    if (envelope_.empty()) return socket.Read(plain_.data(), plain_.size());
    return socket.Read(envelope_.data(), envelope_.size()) &&
           fs::Security::Decrypt(Bytes(key_), key_.size(), Bytes(envelope_), envelope_.size(),
                                 Bytes(plain_), plain_.size(), nullptr) == 0;
  }

 private:
  static uint8_t* Bytes(std::string& text) { return reinterpret_cast<uint8_t*>(text.data()); }

  std::string key_ = std::string(standin::kKeySize, 'k');
  std::string plain_;
  std::string envelope_;  // Empty for plain data.
};

void Converse(benchmark::State& state, Message request, Message reply) {
  const std::unique_ptr<Socket> listener = Socket::Bind(kAddress, 0);
  listener->Listen();
  const std::unique_ptr<Socket> near = Socket::Connect(kAddress, listener->port());
  const std::jthread server([far = listener->Accept(), request, reply]() mutable {
    while (request.ReceiveAtFar(*far) && reply.SendFromFar(*far)) {
    }
  });

  for (auto _ : state) {
    if (!request.SendFromNear(*near) || !reply.ReceiveAtNear(*near)) {
      state.SkipWithError("the connection broke");
      break;
    }
  }
  near->Shutdown();
}

}  // namespace

Side BareStream(size_t writeBytes, Data data) {
  return [=](benchmark::State& state) {
    Converse(state, {writeBytes, data}, {0, Data::kPlain});
    state.SetBytesProcessed(state.iterations() * writeBytes);
  };
}

Side BareExchange(size_t requestBytes, size_t replyBytes, Data replies) {
  return [=](benchmark::State& state) {
    Converse(state, {requestBytes, Data::kPlain}, {replyBytes, replies});
    state.SetBytesProcessed(state.iterations() * replyBytes);
  };
}

}  // namespace vesk::bench
