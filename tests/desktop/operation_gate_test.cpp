// The operation gate: one ticket at a time, a ticket gives the gate back however its holder ends, and the exit
// question and the client's end refuse new tickets.
#include "desktop/operation_gate.h"

#include <QtTest>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/engine/backup_engine.h"

using namespace halvane;
using namespace halvane::desktop;

// Drives the gate directly, without a client, using a closing flag that each test owns and the
// gate refers to. try_begin() hands out a ticket that tests true when granted and false when
// refused, and the gate stays taken until that ticket is released or destroyed. The exit question,
// the closing flag and a running save also decide what is let through. The flag is declared before
// its gate so that it outlives it.
class OperationGateTest : public QObject {
    Q_OBJECT

private slots:
    void one_ticket_at_a_time_for_every_kind();
    void a_ticket_gives_the_gate_back_however_it_ends();
    void a_failed_reservation_leaves_the_gate_free();
    void exit_question_and_closing_refuse_tickets();
    void engine_is_kept_only_while_its_ticket_is_out();
    void toggles_wait_only_for_saves();
};

void OperationGateTest::one_ticket_at_a_time_for_every_kind() {
    const OperationKind kinds[] = {OperationKind::backup, OperationKind::restore, OperationKind::verification,
                                   OperationKind::saving};
    for (const OperationKind holder : kinds) {
        std::atomic<bool> closing{false};
        OperationGate gate(closing);
        OperationTicket ticket = gate.try_begin(holder);
        QVERIFY(ticket);
        QVERIFY(ticket.kind() == holder);
        QVERIFY(gate.held() == holder);
        // Saving is kept apart from the other three kinds, so for any holder exactly one of these
        // two is true.
        QCOMPARE(gate.saving(), holder == OperationKind::saving);
        QCOMPARE(gate.operation_running(), holder != OperationKind::saving);
        // The holder's own kind is refused as well. Each refused ticket is destroyed at once,
        // which must not free the gate, or the next kind would get in.
        for (const OperationKind other : kinds) QVERIFY(!gate.try_begin(other));
        ticket.release();
        QVERIFY(!gate.busy());
        QVERIFY(!ticket);
        ticket.release();  // twice is harmless
        QVERIFY(gate.try_begin(holder));
    }
}

void OperationGateTest::a_ticket_gives_the_gate_back_however_it_ends() {
    std::atomic<bool> closing{false};
    OperationGate gate(closing);
    {
        const OperationTicket ticket = gate.try_begin(OperationKind::backup);
        QVERIFY(gate.busy());
    }
    QVERIFY(!gate.busy());  // destroyed

    try {
        // Stack unwinding destroys the ticket before the handler runs.
        const OperationTicket ticket = gate.try_begin(OperationKind::saving);
        throw std::runtime_error("The save failed.");
    } catch (const std::runtime_error&) {
    }
    QVERIFY(!gate.busy());  // an exception on the way out

    OperationTicket first = gate.try_begin(OperationKind::restore);
    OperationTicket moved = std::move(first);
    // The moved-from ticket is empty, so its end no longer affects the gate.
    QVERIFY(!first);
    QVERIFY(gate.busy());
    // A ticket has one owner; the shared form lets a copied callback, such as the worker's, carry
    // it and release it on another thread.
    SharedTicket shared = share(std::move(moved));
    std::thread worker([shared] { shared->release(); });  // a worker's end
    worker.join();
    QVERIFY(!gate.busy());
    shared.reset();
    QVERIFY(!gate.busy());
}

void OperationGateTest::a_failed_reservation_leaves_the_gate_free() {
    std::atomic<bool> closing{false};
    OperationGate gate(closing);
    bool ran = false;
    // The reservation runs inside try_begin(). Its exception reaches the caller, and the gate must
    // be free again afterwards.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, gate.try_begin(OperationKind::backup, [&] {
        ran = true;
        throw std::runtime_error("Could not reserve the run.");
    }));
    QVERIFY(ran);
    QVERIFY(!gate.busy());
    // A refused ticket does not run the reservation.
    const OperationTicket holder = gate.try_begin(OperationKind::saving);
    ran = false;
    QVERIFY(!gate.try_begin(OperationKind::backup, [&] { ran = true; }));
    QVERIFY(!ran);
}

void OperationGateTest::exit_question_and_closing_refuse_tickets() {
    std::atomic<bool> closing{false};
    OperationGate gate(closing);
    // The return value tells whether something was running when the question opened: false here,
    // true further down while a backup holds a ticket.
    QVERIFY(!gate.open_exit_prompt());
    QVERIFY(gate.blocked());
    QVERIFY(!gate.try_begin(OperationKind::backup));
    gate.close_exit_prompt(false);
    QVERIFY(!gate.blocked());
    {
        const OperationTicket ticket = gate.try_begin(OperationKind::backup);
        QVERIFY(gate.open_exit_prompt());  // busy at the question
        gate.close_exit_prompt(false);
    }
    QVERIFY(!gate.open_exit_prompt());
    gate.close_exit_prompt(true);  // the exit was confirmed
    QVERIFY(closing.load());
    // The question is over, so the refusal on the next line comes from the closing flag alone.
    QVERIFY(!gate.exit_prompt());
    QVERIFY(!gate.try_begin(OperationKind::saving));

    std::atomic<bool> other_closing{false};
    OperationGate other(other_closing);
    other.close();
    QVERIFY(other_closing.load());
    QVERIFY(!other.try_begin(OperationKind::restore));
}

void OperationGateTest::engine_is_kept_only_while_its_ticket_is_out() {
    std::atomic<bool> closing{false};
    OperationGate gate(closing);
    const auto engine = std::make_shared<BackupEngine>();
    gate.set_engine(engine);  // no ticket: not kept
    QVERIFY(!gate.engine());
    OperationTicket ticket = gate.try_begin(OperationKind::verification);
    gate.set_engine(engine);
    QCOMPARE(gate.engine(), engine);
    ticket.release();
    QVERIFY(!gate.engine());
    // Only the local pointer is left, so the gate dropped its own reference with the ticket.
    QCOMPARE(engine.use_count(), 1L);
}

void OperationGateTest::toggles_wait_only_for_saves() {
    std::atomic<bool> closing{false};
    OperationGate gate(closing);
    int changes = 0;
    {
        const OperationTicket backup = gate.try_begin(OperationKind::backup);
        // The change runs and true comes back, because a running backup does not hold up a toggle.
        QVERIFY(gate.unless_saving([&] { ++changes; }));
    }
    {
        const OperationTicket save = gate.try_begin(OperationKind::saving);
        QVERIFY(!gate.unless_saving([&] { ++changes; }));
    }
    gate.open_exit_prompt();
    // An open exit question refuses the change too, although nothing is being saved.
    QVERIFY(!gate.unless_saving([&] { ++changes; }));
    // Only the first change ran; a refused one is neither called nor kept for later.
    QCOMPARE(changes, 1);
}

// The gate needs no widgets, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(OperationGateTest)
#include "operation_gate_test.moc"
