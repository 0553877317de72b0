// The server end of the HID socket (platform/hid_socket.hpp): serves the
// simulated USB devices of a SimHidBackend to SocketHidBackend clients on a
// Unix stream socket. It answers enumeration, open and write requests with
// the backend's own calls, forwards each opened device's input reports as
// they become readable and tells when an opened device has gone. Runs on
// one thread, sleeping in poll() until a client speaks or the backend's
// next event is due.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devsim/sim_hid.hpp"
#include "platform/hid_socket.hpp"

namespace isp::devsim {

class HidSocketServer {
 public:
  // `backend` must outlive the server and be used by no other thread
  // while Run runs.
  explicit HidSocketServer(SimHidBackend& backend);
  ~HidSocketServer();
  HidSocketServer(const HidSocketServer&) = delete;
  HidSocketServer& operator=(const HidSocketServer&) = delete;

  // Listens at `path`; a stale socket there is replaced, any other file is
  // refused. false with a message in `error`.
  bool Listen(const std::string& path, std::string& error);

  enum class End { Stopped, ClientLeft, Failed };
  // Serves until `stopFd` (a signalfd, eventfd or pipe; -1 for none)
  // becomes readable, or, with `once`, until the first client that
  // connected has gone.
  End Run(int stopFd, bool once);

  // Removes the socket file (idempotent).
  void RemoveSocket();
  unsigned ClientsServed() const { return clientsServed_; }

 private:
  struct Client {
    int fd = -1;
    platform::hidsock::FrameBuffer in;
    std::vector<std::uint8_t> out;
    std::map<std::uint32_t, std::unique_ptr<platform::HidDevice>> handles;
  };

  void Accept();
  // Reads and answers a client's requests; false when it has gone.
  bool Serve(Client& c);
  void Handle(Client& c, const platform::hidsock::Message& m);
  // Queues the input reports and departures of the client's devices.
  void Forward(Client& c);
  // Writes what fits now; false when the client has gone.
  bool Flush(Client& c);
  int TimeoutMs() const;

  SimHidBackend& backend_;
  int listenFd_ = -1;
  std::string path_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::uint32_t nextHandle_ = 1;
  unsigned clientsServed_ = 0;
};

}  // namespace isp::devsim
