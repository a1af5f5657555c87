// A client on a stand-in cluster some of whose replies are edited as the input says. The clock is
// held, so back-offs cost nothing.
#pragma once

#include <mutex>

#include "tests/fuzz/input.h"
#include "tests/support/attached_client.h"
#include "tests/support/held_clock.h"

namespace vesk::fuzz {

class HostileCluster : public test::AttachedClient {
 public:
  HostileCluster() : AttachedClient({.cluster = {.servers = 1}}) {}

  // When the input is used up every call is refused for good, since a client rightly asks again for
  // as long as it is told to.
  template <typename Response>
  void EditReplies(const standin::Procedures& procedures,
                   void (*edit)(Input& input, Response& response, std::string& data)) {
    cluster.On(procedures).EditReply<Response>([this, edit](Response& response, std::string& data) {
      std::lock_guard lock(mutex_);
      if (!input_.empty() && repliesLeft_-- > 0) return edit(input_, response, data);
      response.set_status(EINVAL);
      data.clear();
    });
  }

  // The rest of `input` is for the replies to the next operation.
  void Prepare(const Input& input) {
    cluster.log().Clear();
    clock_.ClearSleeps();
    std::lock_guard lock(mutex_);
    input_ = input;
    repliesLeft_ = kMaxReplies;
  }

 private:
  static constexpr int kMaxReplies = 6;

  test::HeldClock clock_;
  std::mutex mutex_;  // Guards the two below, which the server's thread uses.
  Input input_{""};
  int repliesLeft_ = 0;
};

}  // namespace vesk::fuzz
