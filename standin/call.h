// What a stand-in server's handlers, fault script and request log have in common.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "standin/authority.h"
#include "standin/frame.h"

namespace vesk::fs {
enum FSProg : int;
enum DBProg : int;
namespace vize {
enum VIZEProg : int;
}
}  // namespace vesk::fs

namespace vesk::standin {

// A request that a server received.
struct Call : Frame {
  int server = 0;        // which file server, or which VIZE, of its cluster
  uint32_t address = 0;  // the server's address that the client connected to
  uint16_t port = 0;
  int connection = 0;  // numbered from 1 by each server
  size_t data_length = 0;
  std::string wire_head;                         // the frame as it came, without the raw data
  std::shared_ptr<const OpenedTicket> identity;  // of a secure connection; else null
  std::chrono::steady_clock::time_point arrival;
};

struct Reply {
  std::string message;
  std::string data;
  // Sent in place of `data` when not empty, without a copy. Must outlive the server.
  std::string_view prepared_data;
  int rejection = 0;    // a reason; the rejection then takes the place of the message
  bool silent = false;  // nothing is sent
};

using Handler = std::function<void(const Call&, Reply&)>;

// A set of procedures. The enumerator of a cluster procedure converts to one, since its type tells
// the program: `GetattrProc`, `{kTestProgram, kEcho}`, `Procedures(kTestProgram)`, `{}` for all.
class Procedures {
 public:
  Procedures() = default;
  explicit Procedures(int program) : program_(program) {}
  Procedures(int program, int procedure) : program_(program), numbers_{procedure} {}
  Procedures(fs::FSProg procedure);
  Procedures(fs::DBProg procedure);
  Procedures(fs::vize::VIZEProg procedure);

  // These and another procedure of the same program.
  Procedures Or(int procedure) const;

  int program() const { return program_; }
  bool Contains(const Frame& frame) const;

 private:
  int program_ = 0;           // 0: any
  std::vector<int> numbers_;  // empty: any
};

// The file-server operations that have an older and a newer number.
Procedures Reads();
Procedures Writes();
Procedures Mkdirs();
Procedures Setattrs();
// The secure handshake.
Procedures Handshakes();

// Makes a handler of `int serve(const Call&, const Request&, Response&, Reply&)`, whose result is
// the response's status. A request that does not parse is rejected.
template <typename Request, typename Response, typename Serve>
Handler TypedHandler(Serve serve) {
  return [serve](const Call& call, Reply& reply) {
    Request request;
    if (!request.ParseFromString(call.message)) {
      reply.rejection = kCallRefused;
      return;
    }
    Response response;
    response.set_status(serve(call, request, response, reply));
    reply.message = response.SerializeAsString();
  };
}

}  // namespace vesk::standin
