// SPDX-License-Identifier: MIT
// The emulator's server: one serving thread, one epoll loop over every bridge's listening
// socket, every client connection and the control socket, with non-blocking sockets throughout,
// so no client can hold up another bridge. Delays, restarts and idle deadlines are timers of the
// loop, kept in a heap, so that a request costs the same however many bridges are served. The
// flushes of the chips' flash writes run on the flusher's thread (flusher.h), so that many
// bridges' flushes overlap their restarts instead of queueing on the loop; every other part of
// the state is the loop's alone.
//
// The serving loop is in server.cpp, the control commands in control_commands.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <vector>

#include "chip.h"
#include "flusher.h"
#include "options.h"

struct epoll_event;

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
    // Unbound: powered, but its running identity is not one the driver binds, so it has no
    // entry in the device directory.
    enum class State { Present, Restarting, Unbound, Unplugged };
    std::uint32_t slot = 0;
    std::uint32_t instance = 0;
    std::unique_ptr<EmulatedChip> chip;
    State state = State::Unplugged;
    int listenFd = -1;
    std::string socketPath;
    // During a restart: a socket already listening under the hidden name beside readyPath, so
    // that the bridge's return is one rename.
    int readyFd = -1;
    std::string readyPath;
    std::uint64_t client = 0;  // connection holding the bridge open, 0 when free
    bool held = false;
    std::uint32_t delayMs = 0;
    std::uint32_t served = 0;  // requests answered since the emulator started
    Clock::time_point backAt{};
    // The flush of the flash write that began the restart, while it runs (0 when none): the
    // bridge comes back only after it, however short the restart.
    std::uint64_t flushKey = 0;
  };

  struct Connection {
    std::uint64_t id = 0;
    int fd = -1;
    bool control = false;
    bool handled = false;    // control: the request is in and answered
    std::uint32_t slot = 0;  // the bridge of a client connection
    bool attached = false;   // still the bridge's client
    std::vector<std::uint8_t> in;
    std::size_t inUsed = 0;
    std::vector<std::uint8_t> out;
    std::size_t outSent = 0;
    bool closeAfterFlush = false;
    bool dead = false;
    std::uint32_t events = 0;                // what epoll watches for it now
    std::optional<Clock::time_point> dueAt;  // a delayed request waits at the head of `in`
    Clock::time_point heldSince{};           // when that request began to wait
    Clock::time_point idleUntil{};           // control connections only
  };

  enum class TimerKind { BridgeBack, RequestDue, ControlIdle, AcceptResume };
  struct Timer {
    Clock::time_point at;
    TimerKind kind;
    std::uint64_t key;
    bool operator>(const Timer& o) const { return at > o.at; }
  };

  // Serving loop (server.cpp).
  bool AddBridge(std::uint32_t slot, const BridgeSpec& spec, std::string& error);
  bool OpenListener(Bridge& b, std::string& error);
  void CloseListener(Bridge& b);
  void BeginRestart(Bridge& b);
  // Hands the chip's flash flush to the flusher thread, once the reply is out.
  void StartFlush(Bridge& b);
  void FlushesDone();
  // The end of a restart: the due moment has come and the flash is flushed.
  void ReturnFromRestart(Bridge& b);
  // Makes the socket of a restarting bridge's return, off the path of the reply that began it.
  void PrepareReturn(Bridge& b);
  void DiscardReturn(Bridge& b);
  void Unplug(Bridge& b);
  void DropClient(Bridge& b);
  // After a power-up or a change of the bound identities: the bridge shows in the device
  // directory exactly when it is powered and bound.
  void Settle(Bridge& b);
  void RebindAll();

  void Watch(int fd, std::uint64_t token, std::uint32_t events);
  void UpdateInterest(Connection& c);
  void SetAccepting(bool accepting);
  void PauseAccepting();
  void Schedule(Clock::time_point at, TimerKind kind, std::uint64_t key);
  void RunTimers();
  int WaitMs() const;
  // Waits for events until the next timer is due. The loop's timer file is set to that moment:
  // the kernel ends a wait's own time-out up to 0.1 % of it late (0.8 ms of an 800 ms restart),
  // a timer file's on time. Without one, the wait's time-out in whole milliseconds.
  int WaitForEvents(::epoll_event* events, int capacity);
  void Dispatch(std::uint64_t token, std::uint32_t events);

  void AcceptClients(Bridge& b);
  void ReleaseIfClientLeft(Bridge& b);
  void AcceptControl();
  void Receive(Connection& c);
  void ReceiveControl(Connection& c);
  void Pump(Connection& c);
  void Flush(Connection& c);
  void Kill(Connection& c);
  Connection* FindConnection(std::uint64_t id);

  // Control commands (control_commands.cpp): a table, one entry per command.
  struct ControlArgs;
  struct ControlCommand;
  static std::span<const ControlCommand> ControlCommands();
  void HandleControl(Connection& c);
  Bridge* FindBridge(const std::string& index, std::string& error);
  std::string ListLine(const Bridge& b) const;
  bool Plug(const std::optional<std::uint32_t>& slot, const GivenProperties& given,
            std::string& out);
  void ChangeDelay(Bridge& b, std::uint32_t ms);

  Options options_;
  std::string deviceDirectory_;
  std::string classFolder_;
  std::string controlPath_;
  std::string stateDirectory_;
  std::shared_ptr<platform::Directory> stateFolder_;  // opened once; the flash files' folder
  bool createdDeviceDirectory_ = false;
  bool createdClassFolder_ = false;
  bool started_ = false;
  int epollFd_ = -1;
  std::unique_ptr<Flusher> flusher_;  // its thread ends before the loop's state goes
  std::uint64_t nextFlush_ = 1;
  int timerFd_ = -1;  // due at the heap's first timer; -1 without one
  Clock::time_point timerFdAt_ = Clock::time_point::max();  // what it is set to
  int controlFd_ = -1;
  int lockFd_ = -1;  // the interface folder's lock, held while the emulator runs
  bool accepting_ = true;
  Clock::time_point acceptPausedUntil_{};
  std::size_t controlBytes_ = 0;  // buffered in control connections, all together
  std::map<std::uint32_t, Bridge> bridges_;
  std::map<std::uint64_t, Connection> connections_;
  std::vector<std::uint64_t> dead_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  std::uint64_t nextConnection_ = 1;
};

}  // namespace kl80x::emulator
