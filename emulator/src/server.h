// The emulator's server: one thread, one poll loop over every bridge's listening socket, every
// client connection and the control socket, with non-blocking sockets throughout, so no client
// can hold up another bridge. Delays and restarts are timers of the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chip.h"
#include "options.h"

namespace kl80x::emulator {

class Server {
 public:
  Server(Options options, std::string deviceDirectory);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Prepares the directories and starts serving the bridges of the options. False and `error`
  // when the emulator must not start; whatever was set up is removed again.
  bool Start(std::string& error);
  // Serves until `stopFd` becomes readable.
  void Run(int stopFd);
  // Removes every socket and folder it created. Also done by the destructor.
  void Stop();

  // Runs one control command (the arguments after "ctl") and returns its output; false when it
  // failed (the output then says why).
  bool Execute(const std::vector<std::string>& args, std::string& output);

 private:
  using Clock = std::chrono::steady_clock;

  struct Bridge {
    enum class State { Present, Restarting, Unplugged };
    std::uint32_t slot = 0;
    std::uint32_t instance = 0;
    std::unique_ptr<EmulatedChip> chip;
    State state = State::Unplugged;
    int listenFd = -1;
    std::string socketPath;
    std::uint64_t client = 0;  // connection holding the bridge open, 0 when free
    bool held = false;
    std::uint32_t delayMs = 0;
    Clock::time_point backAt{};
  };

  struct Connection {
    std::uint64_t id = 0;
    int fd = -1;
    bool control = false;
    std::uint32_t slot = 0;  // the bridge of a client connection
    bool attached = false;   // still the bridge's client
    std::vector<std::uint8_t> in;
    std::size_t inUsed = 0;
    std::vector<std::uint8_t> out;
    std::size_t outSent = 0;
    bool closeAfterFlush = false;
    bool dead = false;
    std::optional<Clock::time_point> dueAt;  // a delayed request waits at the head of `in`
    Clock::time_point expiresAt{};           // control connections only
  };

  bool AddBridge(std::uint32_t slot, const BridgeSpec& spec, std::string& error);
  bool OpenListener(Bridge& b, std::string& error);
  void CloseListener(Bridge& b);
  void BeginRestart(Bridge& b);
  void Unplug(Bridge& b);
  Bridge* FindBridge(const std::string& index, std::string& error);

  void AcceptClients(Bridge& b);
  void ReleaseIfClientLeft(Bridge& b);
  void AcceptControl();
  void Receive(Connection& c);
  void Pump(Connection& c);
  void Flush(Connection& c);
  void Kill(Connection& c);
  void HandleControl(Connection& c);
  void RunTimers();
  int PollTimeoutMs() const;

  std::string ListLine(const Bridge& b) const;

  Options options_;
  std::string deviceDirectory_;
  std::string classFolder_;
  std::string controlPath_;
  std::string stateDirectory_;
  bool createdDeviceDirectory_ = false;
  bool createdClassFolder_ = false;
  bool started_ = false;
  int controlFd_ = -1;
  std::map<std::uint32_t, Bridge> bridges_;
  std::map<std::uint64_t, Connection> connections_;
  std::uint64_t nextConnection_ = 1;
  Clock::time_point acceptPausedUntil_{};
};

// The `ctl` client: sends one command to the emulator serving `deviceDirectory` and prints its
// answer. Returns the process exit code: 0 done, 1 the command failed, 2 no emulator reached.
int RunControlClient(const std::vector<std::string>& args, const std::string& deviceDirectory);

}  // namespace kl80x::emulator
