// IRQL, spin locks, interlocked lists, and the checks on code that runs at the wrong level.
#include "machine_test.h"

#include <wdm.h>

#include "kernel/ki.h"

#include <vector>

namespace {

class Irql : public MachineTest {};

TEST_F(Irql, SpinLocksRaiseToDispatchLevelAndRestore)
{
    KSPIN_LOCK outer, inner;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old;
    // Stores the level from before the raise in old; the matching release needs that value to
    // restore it.
    KeAcquireSpinLock(&outer, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // This variant leaves the IRQL alone and relies on the caller being at DISPATCH_LEVEL already,
    // which holding outer ensures. Its release must not lower the level either, as outer is still
    // held.
    KeAcquireSpinLockAtDpcLevel(&inner);
    EXPECT_EQ(standin::SpinLocksHeld(), 2u);
    KeReleaseSpinLockFromDpcLevel(&inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&outer, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(standin::SpinLocksHeld(), 0u);

    KIRQL raised;
    // Each raise reports the level it left: PASSIVE_LEVEL, then APC_LEVEL. The two lowers undo
    // them in reverse order.
    KeRaiseIrql(APC_LEVEL, &raised);
    EXPECT_EQ(raised, PASSIVE_LEVEL);
    EXPECT_EQ(KfRaiseIrql(DISPATCH_LEVEL), APC_LEVEL);
    KeLowerIrql(APC_LEVEL);
    KeLowerIrql(PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(Irql, ASpinLockExcludesOtherThreads)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;   // guarded by lock
    std::vector<standin::Thread> threads;
    for (int t = 0; t < 4; t++)
        threads.push_back(M().StartThread("incrementer " + std::to_string(t), [&] {
            for (int i = 0; i < 20000; i++) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                // The read and the write are separate steps, so two threads inside the lock at
                // once would lose an increment and the total would fall short of 80000.
                long seen = counter;
                counter = seen + 1;
                KeReleaseSpinLock(&lock, old);
            }
        }));
    for (auto& t : threads)
        t.Join();
    EXPECT_EQ(counter, 4 * 20000);
}

TEST_F(Irql, WrongUseOfIrqlAndSpinLocksIsAFinding)
{
    // The test provokes findings of these two kinds on purpose. TookFinding also removes what it
    // matches, so the same text can be expected again later and the last check can demand that
    // nothing is left over.
    AllowFinding("spin-lock");
    AllowFinding("irql");
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;

    // One call breaks two rules, the level and the ownership, and each gives its own finding.
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
    EXPECT_TRUE(TookFinding("spin-lock", "at PASSIVE_LEVEL"));
    EXPECT_TRUE(TookFinding("spin-lock", "released but not held"));

    KeAcquireSpinLock(&lock, &old);
    // The first release is correct and frees the lock; only the second is reported. Neither lowers
    // the IRQL, hence the explicit KeLowerIrql afterwards.
    KeReleaseSpinLockFromDpcLevel(&lock);
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_TRUE(TookFinding("spin-lock", "released but not held"));
    KeLowerIrql(old);

    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_TRUE(TookFinding("spin-lock", "KeAcquireSpinLockAtDpcLevel"));
    // The lock was taken despite the finding. Raising first makes its release legal, so no further
    // finding appears to upset the final count.
    KIRQL raised = KfRaiseIrql(DISPATCH_LEVEL);
    KeReleaseSpinLockFromDpcLevel(&lock);
    KeLowerIrql(raised);

    // Lowering to a level above the current one is the misuse here; the raise from DISPATCH_LEVEL
    // to APC_LEVEL below is its mirror image.
    KeLowerIrql(DISPATCH_LEVEL);
    EXPECT_TRUE(TookFinding("irql", "KfLowerIrql to DISPATCH_LEVEL"));
    KIRQL was = KfRaiseIrql(DISPATCH_LEVEL);
    KfRaiseIrql(APC_LEVEL);
    EXPECT_TRUE(TookFinding("irql", "KfRaiseIrql to APC_LEVEL"));
    KeLowerIrql(was);
    EXPECT_EQ(CountFindings("spin-lock") + CountFindings("irql"), 0u);
}

TEST_F(Irql, PagedCodeAndTimedWaitsAtDispatchLevelAreFindings)
{
    AllowFinding("paged-code");
    AllowFinding("wait-irql");
    AllowFinding("irql");
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER poll{}, tenMs;
    // A negative time-out is relative, in units of 100 ns: 100000 of them make 10 ms. The
    // value-initialized poll is 0, which means do not wait at all.
    tenMs.QuadPart = -100000;
    PVOID paged = nullptr;

    PAGED_CODE();
    EXPECT_EQ(CountFindings("paged-code"), 0u) << "at PASSIVE_LEVEL";
    {
        standin::IrqlScope dispatch(DISPATCH_LEVEL);
        // Must stay directly above PAGED_CODE, since the finding is expected to name the line
        // after this one.
        unsigned line = __LINE__ + 1;
        PAGED_CODE();
        EXPECT_TRUE(TookFinding("paged-code", "irql_test.cpp:" + std::to_string(line)));

        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
        EXPECT_EQ(CountFindings("wait-irql"), 0u) << "a zero time-out polls, which is allowed";
        // The wait is reported but still carried out: nothing sets the event, so it ends with
        // STATUS_TIMEOUT.
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &tenMs), STATUS_TIMEOUT);
        EXPECT_TRUE(TookFinding("wait-irql", "DISPATCH_LEVEL"));

        // Paged pool may not be allocated at DISPATCH_LEVEL. The pointer is declared outside the
        // block so that it can be freed once the scope has ended, as freeing paged pool has the
        // same limit.
        paged = ExAllocatePoolWithTag(PagedPool, 8, 0x6C676150);
    }
    EXPECT_TRUE(TookFinding("irql", "ExAllocatePoolWithTag"));
    ExFreePool(paged);
}

TEST_F(Irql, InterlockedListsKeepOrderAndReportTheFormerEnds)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head, a, b, c;
    InitializeListHead(&head);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
    // The return value is the entry formerly at that end of the list, or null if there was none,
    // so callers can tell when a queue stops being empty.
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &b, &lock), nullptr) << "the list was empty";
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &c, &lock), &b) << "the former last entry";
    EXPECT_EQ(ExInterlockedInsertHeadList(&head, &a, &lock), &b) << "the former first entry";
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &a);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &b);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &c);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // A free lock reads as 0, so none of the calls above left it held.
    EXPECT_EQ(lock, 0u);

    // Usable at DISPATCH_LEVEL, under another lock, as completion routines use them.
    KSPIN_LOCK other;
    KeInitializeSpinLock(&other);
    KIRQL old;
    KeAcquireSpinLock(&other, &old);
    ExInterlockedInsertTailList(&head, &a, &lock);
    // The list call must return to the level it was entered at, not to PASSIVE_LEVEL, because
    // other is still held.
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &a);
    KeReleaseSpinLock(&other, old);
}

TEST_F(Irql, ProducersAndAConsumerShareAnInterlockedQueue)
{
    struct Item { LIST_ENTRY link; int producer; int sequence; };
    constexpr int kProducers = 3, kItems = 2000;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY queue;
    InitializeListHead(&queue);
    // Sized once and never resized: the queue links point into these elements, so they must not
    // move.
    std::vector<Item> items(kProducers * kItems);
    std::vector<standin::Thread> producers;
    for (int p = 0; p < kProducers; p++)
        producers.push_back(M().StartThread("producer", [&, p] {
            for (int i = 0; i < kItems; i++) {
                // Each producer fills its own slice, so the items need no lock: producer 2 at i =
                // 5 writes element 2 * 2000 + 5 = 4005. The fields are set before the insertion
                // makes the item visible to the consumer.
                Item& item = items[p * kItems + i];
                item.producer = p;
                item.sequence = i;
                ExInterlockedInsertTailList(&queue, &item.link, &lock);
            }
        }));
    std::vector<int> next(kProducers, 0);
    int taken = 0;
    while (taken < kProducers * kItems) {
        PLIST_ENTRY e = ExInterlockedRemoveHeadList(&queue, &lock);
        // Null only means the queue is empty for the moment; the count of 6000 items taken ends
        // the loop.
        if (!e)
            continue;
        Item* item = CONTAINING_RECORD(e, Item, link);
        // Producers may interleave freely, so the order is checked against a separate counter for
        // each one.
        EXPECT_EQ(item->sequence, next[item->producer]++) << "first in, first out per producer";
        taken++;
    }
    // All items are taken by now, but a producer may still be returning from its last insertion,
    // which uses the local lock.
    for (auto& t : producers)
        t.Join();
}

// GoogleTest runs suites whose names end in DeathTest before the others, ahead of tests that start
// threads.
class SpinLockDeathTest : public MachineTest {};

TEST_F(SpinLockDeathTest, AcquiringAHeldLockAgainOnTheSameThreadStops)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The statement runs in a child process, so the lock held there does not affect this one; the
    // pattern is matched against the child's stderr. The two KIRQL variables are declared
    // separately because a comma between them would split the macro's argument.
    EXPECT_DEATH({
        KIRQL a;
        KIRQL b;
        KeAcquireSpinLock(&lock, &a);
        KeAcquireSpinLock(&lock, &b);
    }, "spin-lock.*acquired again by the thread that holds it");
}

}  // namespace
