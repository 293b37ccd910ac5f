// OperationGate: one backup, restore, verification or save at a time. A front-end action asks the gate for a
// ticket of its kind; the ticket gives the gate back when it is released or destroyed, on any thread, so that no
// path out of an operation (an error, an early return, a worker's end) can leave the gate taken. The gate also
// knows the client's exit question and its closing, which refuse every new ticket.
//
// Threads: every member may be called from any thread; the gate's lock is the controller's operation lock
// (order: operation lock, scheduler lock, configuration lock).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace halvane {
class BackupEngine;
}

namespace halvane::desktop {

enum class OperationKind { backup, restore, verification, saving };

class OperationGate;

// A taken gate. Move-only; empty when the gate refused it.
class OperationTicket {
public:
    OperationTicket() = default;
    OperationTicket(OperationTicket&& other) noexcept;
    OperationTicket& operator=(OperationTicket&& other) noexcept;
    OperationTicket(const OperationTicket&) = delete;
    OperationTicket& operator=(const OperationTicket&) = delete;
    ~OperationTicket() { release(); }

    explicit operator bool() const { return _gate != nullptr; }
    OperationKind kind() const { return _kind; }
    // Gives the gate back (and forgets the operation's engine); nothing for an empty ticket.
    void release();

private:
    friend class OperationGate;
    OperationTicket(OperationGate* gate, OperationKind kind) : _gate(gate), _kind(kind) {}
    OperationGate* _gate = nullptr;
    OperationKind _kind = OperationKind::backup;
};

// A ticket that worker callbacks can carry (std::function needs copies).
using SharedTicket = std::shared_ptr<OperationTicket>;
inline SharedTicket share(OperationTicket ticket) { return std::make_shared<OperationTicket>(std::move(ticket)); }

class OperationGate {
public:
    // `closing` is the client's closing flag (the worker door's, so late results see it too).
    explicit OperationGate(std::atomic<bool>& closing) : _closing(closing) {}

    // A ticket of `kind`; empty while another ticket is out, the exit question is open or the client closes.
    OperationTicket try_begin(OperationKind kind);
    // The same, running `with_gate` while the gate's lock is held once the ticket is granted (a reservation that
    // must be taken together with the gate). When it throws, the gate is given back and the exception goes on.
    OperationTicket try_begin(OperationKind kind, const std::function<void()>& with_gate);

    // Runs `change` under the gate's lock unless a save holds the gate, the exit question is open or the client
    // closes (a running backup does not stop it); returns whether it ran.
    bool unless_saving(const std::function<void()>& change);

    // The kind of the ticket out, if any.
    std::optional<OperationKind> held() const;
    // A backup, restore or verification holds the gate.
    bool operation_running() const;
    bool saving() const;
    // Any ticket is out.
    bool busy() const;
    bool closing() const { return _closing.load(); }
    bool exit_prompt() const { return _exit_prompt.load(); }
    // Closing, or the exit question is open: nothing new may start.
    bool blocked() const { return closing() || exit_prompt(); }

    // Opens the exit question; returns whether a ticket was out at that moment.
    bool open_exit_prompt();
    // Closes it; `closing` ends the client at the same time, so no ticket slips in between.
    void close_exit_prompt(bool closing);
    // The client is closing: no ticket from now on.
    void close();

    // The engine of the running operation: kept while the ticket that set it is out.
    void set_engine(std::shared_ptr<BackupEngine> engine);
    std::shared_ptr<BackupEngine> engine() const;

private:
    friend class OperationTicket;
    void _release();

    std::atomic<bool>& _closing;
    std::atomic<bool> _exit_prompt{false};
    mutable std::mutex _lock;
    std::optional<OperationKind> _held;     // under _lock
    std::shared_ptr<BackupEngine> _engine;  // under _lock
};

}  // namespace halvane::desktop
