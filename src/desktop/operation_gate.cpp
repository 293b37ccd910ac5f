/*
 * Grants one operation at a time by storing its kind in `_held` under `_lock`, so testing the
 * flags and taking the gate form a single step. The ticket from try_begin carries a plain pointer
 * to the gate, which must outlive it, and its release() leads through _release() to clear `_held`
 * and the engine. The mutex is not recursive, so a callback run by try_begin or unless_saving must
 * not call back into a member that locks.
 */
#include "desktop/operation_gate.h"

#include <utility>

namespace halvane::desktop {

OperationTicket::OperationTicket(OperationTicket&& other) noexcept
    : _gate(std::exchange(other._gate, nullptr)), _kind(other._kind) {}

// Gives back the gate this ticket may hold before adopting the other's. Without the self check,
// moving a ticket onto itself would release its own gate.
OperationTicket& OperationTicket::operator=(OperationTicket&& other) noexcept {
    if (this != &other) {
        release();
        _gate = std::exchange(other._gate, nullptr);
        _kind = other._kind;
    }
    return *this;
}

void OperationTicket::release() {
    if (OperationGate* gate = std::exchange(_gate, nullptr)) gate->_release();
}

OperationTicket OperationGate::try_begin(OperationKind kind) { return try_begin(kind, {}); }

OperationTicket OperationGate::try_begin(OperationKind kind, const std::function<void()>& with_gate) {
    std::lock_guard lock(_lock);
    if (_closing.load() || _exit_prompt.load() || _held) return {};
    if (with_gate) with_gate();  // throws before the gate is taken
    _held = kind;
    return OperationTicket(this, kind);
}

bool OperationGate::unless_saving(const std::function<void()>& change) {
    std::lock_guard lock(_lock);
    // An empty `_held` compares unequal to `saving`, so an idle gate lets the change run.
    if (_closing.load() || _exit_prompt.load() || _held == OperationKind::saving) return false;
    change();
    return true;
}

void OperationGate::_release() {
    std::shared_ptr<BackupEngine> engine;
    {
        std::lock_guard lock(_lock);
        _held.reset();
        engine = std::move(_engine);
    }
    // The engine may be the last reference; it goes outside the lock.
}

std::optional<OperationKind> OperationGate::held() const {
    std::lock_guard lock(_lock);
    return _held;
}

bool OperationGate::operation_running() const {
    const auto kind = held();
    return kind && *kind != OperationKind::saving;
}

bool OperationGate::saving() const { return held() == OperationKind::saving; }

bool OperationGate::busy() const { return held().has_value(); }

bool OperationGate::open_exit_prompt() {
    std::lock_guard lock(_lock);
    _exit_prompt = true;
    return _held.has_value();
}

void OperationGate::close_exit_prompt(bool closing) {
    std::lock_guard lock(_lock);
    if (closing) _closing = true;
    _exit_prompt = false;
}

void OperationGate::close() {
    std::lock_guard lock(_lock);
    _closing = true;
}

void OperationGate::set_engine(std::shared_ptr<BackupEngine> engine) {
    std::lock_guard lock(_lock);
    // An engine that arrives after its ticket was released is not kept.
    if (_held) _engine = std::move(engine);
}

std::shared_ptr<BackupEngine> OperationGate::engine() const {
    std::lock_guard lock(_lock);
    return _held ? _engine : nullptr;
}

}  // namespace halvane::desktop
