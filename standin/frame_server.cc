/*
 * Serves RPC connections from threads: one per listener accepts, one per connection reads its
 * requests in order, and a call that may block, or whose service asks for it, gets one of its own.
 * A request goes from Receive() through Open() and Route() to the script, which settles its
 * treatment, and then to Process(), which runs the handler and sends the reply. One mutex guards
 * the services, connections and violations; it is not held while a handler runs. Stop() raises a
 * flag that waiting calls share and tells the connections to end, but does not wait for the
 * threads, as JoinThreads() does.
 */
#include "standin/frame_server.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "standin/connection.h"
#include "standin/sessions.h"
#include "standin/thread_group.h"
#include "standin/treatment.h"

namespace vesk::standin {
namespace {

// A port that is free on one address may be taken on the next.
constexpr int kPortAttempts = 20;

struct Service {
  Procedures procedures;
  Handler handler;
  FrameServer::Dispatch dispatch;
};

// Set when the server stops. Calls that were waiting then are forgotten even if it restarts.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// One request on its way from the socket to its reply.
struct Exchange {
  std::shared_ptr<Connection> connection;
  StopFlag stopped;
  Call call;
  Treatment treatment;
  const Service* service = nullptr;  // null for a procedure that is not served
};

bool PassAll(const std::vector<std::shared_ptr<Gate>>& gates, const StopFlag& stopped) {
  return std::ranges::all_of(gates, [&](const auto& gate) { return gate->Wait(*stopped); });
}

}  // namespace

class FrameServer::Impl {
 public:
  explicit Impl(ServerOptions options);

  void Start();
  // For good when the server's life ends.
  void Stop(bool for_good = false);
  void JoinThreads() { threads_.Join(); }

  const ServerOptions options;
  Script own_script;
  RequestLog own_log;
  // Both refer to the caller's object if the options name one, which must then outlive the server.
  // `options` must stay declared above them, as the constructor picks them from it.
  Script& script;
  RequestLog& log;
  std::optional<Sessions> sessions;  // of a secure server
  uint16_t port = 0;

  std::mutex mutex;  // guards the members below
  std::condition_variable connections_changed;
  std::list<Service> services;  // the latest first
  std::function<void(int)> disconnect_observer;
  std::set<std::shared_ptr<Connection>> connections;
  int connections_accepted = 0;
  uint32_t calls_back = 0;  // numbers them for all connections, so they rise on each
  std::vector<std::string> violations;

 private:
  bool Bind();
  void AcceptAll(Socket& listener, uint32_t address);
  void Converse(const std::shared_ptr<Connection>& connection, const StopFlag& stopped);
  // These two return false when the connection is to end.
  bool Receive(Exchange& exchange);
  bool RefuseTicket(Exchange& exchange);
  Verdict Open(const FrameHead& head, Exchange& exchange);
  Verdict Route(Exchange& exchange);
  void Process(Exchange& exchange);
  Reply Execute(const Exchange& exchange);
  void AnswerHandshake(const Exchange& exchange, Reply& reply);
  void Send(const Exchange& exchange, Reply reply);

  // A port that bind() chose is given up when its listener stops; one that was asked for is kept.
  std::unique_ptr<Socket> port_finder_;
  std::vector<std::unique_ptr<Socket>> listeners_;
  StopFlag stopped_;     // null while not listening; guarded by the mutex
  ThreadGroup threads_;  // last, so that they end first
};

FrameServer::Impl::Impl(ServerOptions server_options)
    : options(std::move(server_options)),
      script(options.script != nullptr ? *options.script : own_script),
      log(options.log != nullptr ? *options.log : own_log) {
  if (options.authority != nullptr) sessions.emplace(*options.authority);
  // Bind() runs at most 20 times: a failure of the last attempt throws.
  for (int attempt = 1; !Bind(); ++attempt) {
    if (attempt == kPortAttempts) {
      throw std::runtime_error("the stand-in cannot bind port " + std::to_string(port));
    }
  }
}

bool FrameServer::Impl::Bind() {
  listeners_.clear();
  port = options.port;
  // Port 0 lets the system pick a number on the first address. The loop below then binds that
  // number on all addresses, the first included, so one of them can fail and call for a new
  // attempt.
  if (port == 0) {
    port_finder_ = Socket::Bind(options.addresses.at(0), 0);
    if (!port_finder_) return false;
    port = port_finder_->port();
  }
  for (uint32_t address : options.addresses) {
    const auto& listener = listeners_.emplace_back(Socket::Bind(address, port));
    if (!listener) return false;
    if (options.receive_buffer != 0) listener->SetReceiveBuffer(options.receive_buffer);
  }
  return true;
}

void FrameServer::Impl::Start() {
  std::lock_guard lock(mutex);
  if (stopped_) return;
  for (const auto& listener : listeners_) listener->Listen();
  stopped_ = std::make_shared<std::atomic<bool>>(false);
  for (size_t i = 0; i < listeners_.size(); ++i) {
    threads_.Start([this, i] { AcceptAll(*listeners_[i], options.addresses[i]); });
  }
}

void FrameServer::Impl::Stop(bool for_good) {
  std::lock_guard lock(mutex);
  // Threads keep their own reference to the flag, so they still see it rise after the member is
  // reset. The null member tells AcceptAll() and Start() that the server is not listening.
  if (stopped_) *std::exchange(stopped_, nullptr) = true;
  for (const auto& listener : listeners_) listener->Shutdown();
  for (const auto& connection : connections) {
    if (for_good) {
      connection->Leave();
    } else {
      connection->End(Break::kClose);
    }
  }
}

void FrameServer::Impl::AcceptAll(Socket& listener, uint32_t address) {
  while (std::unique_ptr<Socket> socket = listener.Accept()) {
    std::lock_guard lock(mutex);
    // A socket can be accepted while Stop() holds the mutex. It is dropped here, as Stop() has
    // already gone through `connections` and would not end a late one.
    if (!stopped_) return;
    auto connection =
        std::make_shared<Connection>(std::move(socket), address, ++connections_accepted);
    connections.insert(connection);
    connections_changed.notify_all();
    threads_.Start([this, connection, stopped = stopped_] { Converse(connection, stopped); });
  }
}

void FrameServer::Impl::Converse(const std::shared_ptr<Connection>& connection,
                                 const StopFlag& stopped) {
  Exchange exchange;  // used again and again, and with it the buffer for raw data
  exchange.connection = connection;
  exchange.stopped = stopped;
  while (Receive(exchange)) {
  }
  connection->Close();

  std::lock_guard lock(mutex);
  // Runs with the mutex held, so the observer must not call a method that locks it, such as
  // connections_open(). It runs before the erase, so once WaitForOpenConnections() sees the lower
  // count, the observer has finished.
  if (disconnect_observer) disconnect_observer(connection->number());
  connections.erase(connection);
  connections_changed.notify_all();
}

bool FrameServer::Impl::Receive(Exchange& exchange) {
  Connection& connection = *exchange.connection;
  const std::optional<FrameHead> head = connection.ReadHead(sessions.has_value());
  if (!head) return false;

  Verdict verdict = Open(*head, exchange);
  if (verdict.ticket_refused) return RefuseTicket(exchange);
  if (verdict.violation == nullptr) verdict = Route(exchange);
  if (verdict.violation != nullptr) {
    std::lock_guard lock(mutex);
    violations.emplace_back(verdict.violation);
    return false;
  }

  Call& call = exchange.call;
  // Consulted before the raw data is read, since the treatment may break off that read or have the
  // reply go out first.
  const Treatment& treatment = exchange.treatment = script.Consult(call);
  if (treatment.answer_early) {
    // The exchange is reused, so without this the call would show the data of the one before.
    call.data.clear();
  } else if (!connection.ReadData(call, treatment.request_break)) {
    return false;
  }
  log.Begin(call);
  const Service* service = exchange.service;
  if (treatment.MayBlock() || (service != nullptr && service->dispatch == Dispatch::kOwnThread)) {
    // The thread works on a copy, so this one can fill `exchange` with the next request meanwhile.
    threads_.Start([this, exchange]() mutable { Process(exchange); });
  } else {
    Process(exchange);
  }
  // After an early answer the raw data is still in the socket and must be taken out, or it would
  // be read as the next prefix.
  return !treatment.answer_early || connection.ReadData(call, treatment.request_break);
}

Verdict FrameServer::Impl::Open(const FrameHead& head, Exchange& exchange) {
  Call& call = exchange.call;
  call.server = options.id;
  call.address = exchange.connection->address();
  call.port = port;
  call.connection = exchange.connection->number();
  call.data_length = head.data_length;
  call.wire_head = head.Bytes();
  call.arrival = std::chrono::steady_clock::now();

  if (!head.well_formed) return {.violation = "a frame has impossible lengths"};
  if (sessions) return sessions->Admit(head, exchange.connection->proof(), &call);
  if (!head.Open("", &call)) return {.violation = "a frame has a bad header or check byte"};
  return {};
}

Verdict FrameServer::Impl::Route(Exchange& exchange) {
  const Call& call = exchange.call;
  if (!call.header.request()) return {.violation = "a reply arrived, though nothing was asked"};
  bool program_served = call.program() == Handshakes().program();
  exchange.service = nullptr;
  std::lock_guard lock(mutex);
  for (const Service& service : services) {
    if (service.procedures.Contains(call)) {
      // The pointer is used after the lock is gone. That works because list nodes stay in place
      // and services are added but not removed.
      exchange.service = &service;
      return {};
    }
    program_served |= service.procedures.program() == call.program();
  }
  // An unknown procedure of a served program is no violation: the service stays null, and
  // Execute() refuses the call unless the script or the handshake answers it. If just procedure 3
  // of a program is served, a call to its procedure 4 is refused, while a call to an unserved
  // program ends the connection.
  return {.violation = program_served ? nullptr : "the program is not served"};
}

bool FrameServer::Impl::RefuseTicket(Exchange& exchange) {
  // The raw data is taken out first, because the connection goes on and the next request must
  // begin at a prefix.
  if (!exchange.connection->ReadData(exchange.call, std::nullopt)) return false;
  // Without the ticket's key the request's header is unknown, so there is nothing to echo.
  Frame rejection = ReplyFrame(Frame());
  rejection.secure_prefix = true;
  // Program 1 and reason 3 are packed as 1 << 16 | 3 = 65539.
  rejection.header.set_program_proc(ProgramProc(kRejectionProgram, kTicketRefused));
  exchange.connection->Send(rejection, "", Treatment());
  return true;
}

void FrameServer::Impl::Process(Exchange& exchange) {
  Reply reply = Execute(exchange);
  // The gates come first in this condition, so they are waited for even if the reply is silent.
  const bool answer = PassAll(exchange.treatment.reply_holds, exchange.stopped) && !reply.silent;
  log.End();  // first, or the client's next call would count as a second one in flight
  if (answer) Send(exchange, std::move(reply));
}

Reply FrameServer::Impl::Execute(const Exchange& exchange) {
  const Call& call = exchange.call;
  const Treatment& treatment = exchange.treatment;
  Reply reply;
  const bool released = PassAll(treatment.holds, exchange.stopped);
  if (released) {
    // Stop() does not cut this sleep short, so JoinThreads() has to wait for the rest of the
    // delay.
    std::this_thread::sleep_for(treatment.delay);
    for (const auto& prelude : treatment.preludes) prelude(call);
  }
  // The flag is read again, since the server may have stopped during the delay or a prelude.
  if (!released || *exchange.stopped) {
    reply.silent = true;
    return reply;
  }

  if (treatment.substitute) {
    treatment.substitute(call, reply);
  } else if (exchange.service != nullptr) {
    exchange.service->handler(call, reply);
  } else if (Handshakes().Contains(call)) {
    AnswerHandshake(exchange, reply);
  } else {
    reply.rejection = kCallRefused;
  }

  for (const Handler& edit : treatment.reply_edits) {
    // Send() prefers prepared data, so an edit of `data` would be lost unless the bytes are moved
    // over first. The move leaves `prepared_data` empty, and the test keeps the next round from
    // wiping `data`.
    if (!reply.prepared_data.empty()) reply.data = std::exchange(reply.prepared_data, {});
    edit(call, reply);
  }
  return reply;
}

void FrameServer::Impl::AnswerHandshake(const Exchange& exchange, Reply& reply) {
  const auto request = exchange.call.As<fs::AuthenticationReq>();
  // A plain prefix carries no ticket, so a server without sessions leaves here, before `sessions`
  // is used.
  if (exchange.call.ticket.empty() || !request.has_challenge()) {
    reply.rejection = kTicketRefused;
    return;
  }
  fs::AuthenticationResp response;
  response.set_status(0);
  response.set_challengeresponse(ChallengeAnswer(request.challenge()));
  response.mutable_sessionkey()->set_key(sessions->KeyOf(exchange.connection->proof()));
  reply.message = response.SerializeAsString();
}

void FrameServer::Impl::Send(const Exchange& exchange, Reply reply) {
  Frame frame = ReplyFrame(exchange.call);
  if (reply.rejection != 0) {
    frame.header.set_program_proc(ProgramProc(kRejectionProgram, reply.rejection));
  } else {
    frame.message = std::move(reply.message);
  }
  if (sessions) sessions->Protect(exchange.call, exchange.connection->proof(), &frame);
  const std::string_view data = reply.prepared_data.empty() ? reply.data : reply.prepared_data;
  exchange.connection->Send(std::move(frame), data, exchange.treatment);
}

FrameServer::FrameServer(ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  // Connections are accepted from here on, so a request other than a handshake that arrives before
  // the first Serve() finds its program not served, and its connection ends.
  impl_->Start();
}

FrameServer::~FrameServer() { StopForGood(); }

const std::vector<uint32_t>& FrameServer::addresses() const { return impl_->options.addresses; }
uint16_t FrameServer::port() const { return impl_->port; }
Script& FrameServer::script() { return impl_->script; }
RequestLog& FrameServer::log() { return impl_->log; }

void FrameServer::Serve(Procedures procedures, Handler handler, Dispatch dispatch) {
  std::lock_guard lock(impl_->mutex);
  impl_->services.push_front({std::move(procedures), std::move(handler), dispatch});
}

void FrameServer::OnDisconnect(std::function<void(int)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->disconnect_observer = std::move(observer);
}

Rule FrameServer::On(Procedures procedures) {
  // The id alone would also pick the VIZE, or the file server, of the same number.
  return script()
      .On(std::move(procedures))
      .At(impl_->options.id)
      .If([port = port()](const Call& call) { return call.port == port; });
}

void FrameServer::Stop() { impl_->Stop(); }

void FrameServer::StopAndWait() {
  Stop();
  // Joined once Stop() has let go of the mutex, which the connection threads need in order to
  // finish.
  impl_->JoinThreads();
}

void FrameServer::StopForGood() {
  impl_->Stop(/*for_good=*/true);
  impl_->JoinThreads();
}

void FrameServer::Restart() { impl_->Start(); }

void FrameServer::ResetConnections() {
  std::lock_guard lock(impl_->mutex);
  // The entries leave the set later, when their own threads finish, so connections_open() may lag
  // behind.
  for (const auto& connection : impl_->connections) connection->End(Break::kReset);
}

std::optional<Frame> FrameServer::CallBack(int connection, int program, int procedure,
                                           std::string message) {
  std::shared_ptr<Connection> to;
  Frame request;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& open : impl_->connections) {
      if (open->number() == connection) to = open;
    }
    if (!to) return std::nullopt;
    request =
        RequestFrame(program, procedure, static_cast<uint32_t>(connection), ++impl_->calls_back);
  }
  request.message = std::move(message);
  // Sent after the lock is released, so a slow peer does not hold up the server; `to` keeps the
  // connection alive meanwhile.
  to->Send(request, "", Treatment());
  return request;
}

int FrameServer::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections_accepted;
}

int FrameServer::connections_open() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<int>(impl_->connections.size());
}

bool FrameServer::WaitForOpenConnections(int count) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->connections_changed.wait_for(
      lock, kPatience, [&] { return std::ssize(impl_->connections) == count; });
}

std::vector<std::string> FrameServer::violations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->violations;
}

// value() throws if the server has no sessions, that is, if its options name no authority.
void FrameServer::OfferNextKey() { impl_->sessions.value().OfferNextKey(); }
int FrameServer::key_changes() const { return impl_->sessions.value().key_changes(); }

}  // namespace vesk::standin
