// Pool: what a block records, the checks on free and at shutdown, and injected failures.
#include "machine_test.h"

#include <wdm.h>

#include "kernel/ki.h"

#include <string>
#include <vector>

namespace {

// Drives the machine's pool through the WDM allocation and free calls and compares what it records
// with what each test did. Blocks are attributed to the driver whose DriverScope is open when they
// are allocated, and are read back through OutstandingPool and PoolBlocksOf. A test that provokes
// a finding allows it first, then takes it with TookFinding or reads it from ShutdownNow. Injected
// failures go through Failing, which sets a plan, makes a list of allocations by AllocateAt and
// returns the positions that failed.
constexpr ULONG kTagA = 0x61616141;     // "Aaaa"
// A tag's text starts with its low byte: in memory this value is 42 62 62 62, which findings print
// as 'Bbbb'.
constexpr ULONG kTagB = 0x62626242;     // "Bbbb"

class Pool : public MachineTest {};

TEST_F(Pool, ALeakIsReportedByTagSizeSiteAndDriver)
{
    // A finding that was not allowed fails the test as soon as it comes, so this has to precede
    // the leak.
    AllowFinding("pool-leak");
    standin::DriverIdentity* driver = standin::CreateDriverIdentity(nullptr, "leaky");
    PVOID block;
    unsigned line;
    {
        standin::DriverScope scope(driver);
        // The allocation must stay on the very next line, because its line number is part of the
        // site expected below.
        line = __LINE__ + 1;
        block = ExAllocatePoolWithTag(NonPagedPool, 24, kTagA);
    }
    ASSERT_NE(block, nullptr);
    // The site is compared whole with the recorded one, so moving or renaming this source means
    // changing the path here.
    const std::string site = "tests/kernel/pool_test.cpp:" + std::to_string(line);

    auto outstanding = M().OutstandingPool();
    ASSERT_EQ(outstanding.size(), 1u);
    EXPECT_EQ(outstanding[0].tag, kTagA);
    EXPECT_EQ(outstanding[0].size, 24u);
    EXPECT_EQ(outstanding[0].site, site);
    EXPECT_EQ(outstanding[0].driver, "leaky");
    EXPECT_EQ(standin::PoolBlocksOf(driver).size(), 1u);
    // A null driver selects the blocks allocated outside any driver's scope, and this block is not
    // among them.
    EXPECT_EQ(standin::PoolBlocksOf(nullptr).size(), 0u);

    auto findings = ShutdownNow();
    ASSERT_EQ(findings.size(), 1u);
    for (const char* part : { "'Aaaa'", "24 bytes", "leaky" })
        EXPECT_NE(findings[0].text.find(part), std::string::npos) << part << " in: " << findings[0].text;
    EXPECT_NE(findings[0].text.find(site), std::string::npos) << findings[0].text;
}

TEST_F(Pool, FreeingTwiceOrWhatWasNeverAllocatedIsAFindingNotACrash)
{
    AllowFinding("pool-double-free");
    AllowFinding("pool-bad-free");
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16, kTagA);
    ExFreePool(block);
    // The pointer is stale here. The free must be recognised as a second one rather than as a
    // pointer that was never allocated, which has its own check.
    ExFreePool(block);
    EXPECT_TRUE(TookFinding("pool-double-free", "pool_test.cpp"));

    // The address of a local variable never came from the pool, so no block starts there.
    int onTheStack;
    ExFreePool(&onTheStack);
    EXPECT_TRUE(TookFinding("pool-bad-free", "not the start of an allocated pool block"));
    PVOID other = ExAllocatePoolWithTag(NonPagedPool, 16, kTagA);
    // Four bytes into a live block is not its start. The free is refused and the block stays
    // allocated, which is why it is freed properly afterwards; otherwise it would be left as a
    // leak that this test does not allow.
    ExFreePool((char*)other + 4);
    // The stack address's finding has already been taken, so this one must come from the pointer
    // into the block.
    EXPECT_TRUE(TookFinding("pool-bad-free"));
    ExFreePool(other);
}

TEST_F(Pool, WritingPastTheEndIsFoundAtFreeAndAtShutdown)
{
    AllowFinding("pool-overrun");
    AllowFinding("pool-leak");
    auto* freed = (UCHAR*)ExAllocatePoolWithTag(NonPagedPool, 10, kTagA);
    // Ten bytes have indexes 0 to 9, so index 10 is the first byte past the end, reported as byte
    // 1.
    freed[10] = 0;
    ExFreePool(freed);
    EXPECT_TRUE(TookFinding("pool-overrun", "1 byte(s) past its end (found when freed)"));

    auto* kept = (UCHAR*)ExAllocatePoolWithTag(NonPagedPool, 3, kTagB);
    // The distance is counted from one: index 7 in a block of 3 is 7 - 3 + 1 = 5 bytes past its
    // end.
    kept[3 + 4] = 0;
    auto findings = ShutdownNow();
    // The one kept block gives two findings, its overrun before its leak. The first block's
    // overrun was taken above and is not among them.
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].check, "pool-overrun");
    EXPECT_NE(findings[0].text.find("'Bbbb'"), std::string::npos);
    EXPECT_NE(findings[0].text.find("5 byte(s) past its end (found at shutdown)"), std::string::npos) << findings[0].text;
    EXPECT_EQ(findings[1].check, "pool-leak");
}

// Freed blocks come back, after their quarantine, for later allocations of their size: such a
// block must look and check like a new one, with the guards at its new size.
TEST_F(Pool, ABlockBackFromQuarantineIsCheckedAtItsNewSize)
{
    AllowFinding("pool-overrun");
    auto* first = (UCHAR*)ExAllocatePoolWithTag(NonPagedPool, 100, kTagA);
    ExFreePool(first);
    UCHAR* again = nullptr;
    // Each block that is not the wanted one is freed at once, so the search leaves nothing else
    // outstanding and the list below holds a single block. The bound ends the search if the
    // address never returns.
    for (int i = 0; i < 1000 && !again; i++) {
        auto* p = (UCHAR*)ExAllocatePoolWithTag(NonPagedPool, 70, kTagB);
        // Only the address is compared; the freed block is not read through the old pointer.
        if (p == first)
            again = p;
        else
            ExFreePool(p);
    }
    ASSERT_NE(again, nullptr) << "the freed block never came back";
    EXPECT_NE(again[0], 0xDF) << "a new block is filled afresh, not left with the freed fill";
    auto outstanding = M().OutstandingPool();
    ASSERT_EQ(outstanding.size(), 1u);
    EXPECT_EQ(outstanding[0].size, 70u);
    EXPECT_EQ(outstanding[0].tag, kTagB);
#if defined(__SANITIZE_ADDRESS__)
    // Offset 94 is beyond the 70 bytes and their guard but still within the 100 the block first
    // had. The death test runs the write in a child process, so the block is unchanged here for
    // the steps that follow.
    EXPECT_DEATH(again[70 + 16 + 8] = 0, "use-after-poison") << "the room beyond the guard";
#endif
    // Index 70 was ordinary data when the block held 100 bytes. Finding this write shows that the
    // guard was laid again at the new end.
    again[70] = 0;
    ExFreePool(again);
    EXPECT_TRUE(TookFinding("pool-overrun", "1 byte(s) past its end (found when freed)"));
}

// What a driver still holds is counted at allocation and free, so the count must follow a block
// that other code frees and a freed block that comes back from quarantine for another driver.
TEST_F(Pool, EachDriversBlocksAreFollowedThroughForeignFreesAndReuse)
{
    standin::DriverIdentity* a = standin::CreateDriverIdentity(nullptr, "a");
    standin::DriverIdentity* b = standin::CreateDriverIdentity(nullptr, "b");
    // The scope closes when the lambda returns, so the driver is current for these allocations and
    // not for what the test does next.
    auto allocateAs = [](standin::DriverIdentity* driver, std::vector<PVOID>& into, int n) {
        standin::DriverScope scope(driver);
        for (int i = 0; i < n; i++)
            into.push_back(ExAllocatePoolWithTag(NonPagedPool, 40, kTagA));
    };
    std::vector<PVOID> ofA, ofB, own;
    allocateAs(a, ofA, 200);
    {
        // Freeing under b must lower a's count: the block's recorded owner decides, not the driver
        // that is current at the free.
        standin::DriverScope scope(b);
        for (PVOID p : ofA)
            ExFreePool(p);
    }
    allocateAs(b, ofB, 300);            // most of a's blocks come back, as b's
    allocateAs(nullptr, own, 1);
    EXPECT_EQ(standin::PoolBlocksOf(a).size(), 0u);
    EXPECT_EQ(standin::PoolBlocksOf(b).size(), 300u);
    EXPECT_EQ(standin::PoolBlocksOf(nullptr).size(), 1u);
    // The 300 of b and the single block without a driver; a's 200 are gone.
    EXPECT_EQ(M().OutstandingPool().size(), 301u);
    for (PVOID p : ofB)
        ExFreePool(p);
    ExFreePool(own[0]);
    EXPECT_TRUE(standin::PoolBlocksOf(b).empty());
    EXPECT_TRUE(M().OutstandingPool().empty());
}

// A stripe counts the blocks of two drivers itself and a further driver's elsewhere: each driver's
// blocks must be listed however its count is split, also while drivers free all they held and
// others take their places.
TEST_F(Pool, EveryDriversBlocksAreListedWhenMoreDriversShareAStripe)
{
    std::vector<standin::DriverIdentity*> drivers;
    for (const char* name : { "a", "b", "c", "d" })
        drivers.push_back(standin::CreateDriverIdentity(nullptr, name));
    // The test's own record of what each driver holds, indexed like drivers. The pool's lists are
    // compared with it after each change.
    std::vector<std::vector<PVOID>> held(drivers.size());
    // Drivers take turns within a round, so their allocations are interleaved rather than made one
    // driver after another.
    auto allocateEach = [&](std::initializer_list<size_t> which, int rounds) {
        for (int i = 0; i < rounds; i++)
            for (size_t d : which) {
                standin::DriverScope scope(drivers[d]);
                held[d].push_back(ExAllocatePoolWithTag(NonPagedPool, 40, kTagA));
            }
    };
    auto freeAll = [&](size_t d) {
        for (PVOID p : held[d])
            ExFreePool(p);
        // Clearing makes the next comparison expect no blocks for this driver, and lets freeAll
        // run again later without freeing anything twice.
        held[d].clear();
    };
    auto expectListed = [&](const char* when) {
        for (size_t d = 0; d < drivers.size(); d++)
            EXPECT_EQ(standin::PoolBlocksOf(drivers[d]).size(), held[d].size()) << drivers[d]->name << " " << when;
    };
    allocateEach({ 0, 1, 2, 3 }, 150);          // every stripe sees all four
    expectListed("after the first round");
    freeAll(0);
    freeAll(1);
    // Afterwards a holds 100 blocks, b none, and c and d 150 + 100 = 250 each.
    allocateEach({ 2, 3, 0 }, 100);             // c and d take the freed counts' places
    expectListed("after a and b left");
    freeAll(2);
    expectListed("after c left");
    // The lists of b and c are already empty, so this frees what a and d still hold.
    for (size_t d = 0; d < drivers.size(); d++)
        freeAll(d);
    expectListed("at the end");
    EXPECT_TRUE(M().OutstandingPool().empty());
}

TEST_F(Pool, FreeWithTheWrongTagIsAFinding)
{
    AllowFinding("pool-tag-mismatch");
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
    // The finding names the tag passed to the free, not the one the block was allocated with.
    ExFreePoolWithTag(block, kTagB);
    EXPECT_TRUE(TookFinding("pool-tag-mismatch", "'Bbbb'"));
    EXPECT_TRUE(M().OutstandingPool().empty()) << "the block is freed all the same";
}

// One allocation of a fault-plan case: its tag and which of two call sites makes it.
struct Allocation { ULONG tag; bool second; };

// The two calls are alike except for their lines, which is what gives them different sites.
// Folding them into one would leave the site plan nothing to tell apart.
PVOID AllocateAt(const Allocation& a)
{
    if (a.second)
        return ExAllocatePoolWithTag(NonPagedPool, 4, a.tag);   // the second site
    return ExAllocatePoolWithTag(NonPagedPool, 4, a.tag);
}
// Evaluates to the line of the return inside the if, three lines up. Adding or removing a line
// between the two breaks the site case.
const unsigned kSecondSiteLine = __LINE__ - 3;

// Which allocations fail (1-based) when running allocations under the plan.
std::vector<int> Failing(standin::Machine& m, const standin::PoolFaultPlan& plan, const std::vector<Allocation>& allocations)
{
    // Setting a plan also starts its counting and its random sequence afresh, which is why the
    // same plan gives the same positions on a second run.
    m.SetPoolFaults(plan);
    std::vector<int> failed;
    for (size_t i = 0; i < allocations.size(); i++) {
        PVOID p = AllocateAt(allocations[i]);
        // Successful blocks are freed at once, so a run leaves nothing outstanding whichever
        // positions fail.
        if (p)
            ExFreePool(p);
        else
            failed.push_back((int)i + 1);
    }
    m.ClearPoolFaults();
    return failed;
}

TEST_F(Pool, FaultPlansFailTheAllocationsTheyName)
{
    const std::vector<Allocation> sixA(6, Allocation{ kTagA, false });
    // The tag B allocations are numbers 2, 4 and 5, so the second of them is number 4. The second
    // site makes numbers 3, 4 and 6.
    const std::vector<Allocation> mixed = { { kTagA, false }, { kTagB, false }, { kTagA, true },
                                            { kTagB, true },  { kTagB, false }, { kTagA, true } };
    standin::PoolFaultPlan nth, every, byTag, bySite;
    nth.failNth = 3;
    every.failEveryNth = 2;
    byTag.tag = kTagB;
    byTag.failNth = 2;
    // The path here is shorter than the recorded site, so the plan has to match on a part of it.
    bySite.failSite = "kernel/pool_test.cpp:" + std::to_string(kSecondSiteLine);
    bySite.failEveryNth = 1;
    // The allocations are held by reference, so sixA and mixed must outlive the table.
    struct Case { const char* label; standin::PoolFaultPlan plan; const std::vector<Allocation>& allocations; std::vector<int> failing; };
    const Case cases[] = {
        { "the third",                    nth,    sixA,  { 3 } },
        { "every second",                 every,  sixA,  { 2, 4, 6 } },
        { "the second of one tag",        byTag,  mixed, { 4 } },
        { "each from one site",           bySite, mixed, { 3, 4, 6 } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Failing(M(), c.plan, c.allocations), c.failing);
    }
    EXPECT_EQ(Failing(M(), standin::PoolFaultPlan{}, sixA), std::vector<int>{}) << "a cleared plan fails nothing";
}

TEST_F(Pool, RandomFailuresAreReproducibleFromTheSeed)
{
    const std::vector<Allocation> many(400, Allocation{ kTagA, false });
    standin::PoolFaultPlan plan;
    plan.failRandomPercent = 6;
    plan.seed = 7;
    std::vector<int> first = Failing(M(), plan, many);
    EXPECT_EQ(Failing(M(), plan, many), first);
    // Six percent of 400 is 24 failures on average; the bounds allow a third to twice that, both
    // ends excluded. With a fixed seed the count does not vary between runs.
    EXPECT_GT(first.size(), 8u);
    EXPECT_LT(first.size(), 48u);
    plan.seed = 8;
    EXPECT_NE(Failing(M(), plan, many), first);
}

TEST_F(Pool, TheStandInsOwnAllocationsIgnoreFaultPlans)
{
    standin::PoolFaultPlan all;
    // One in every one: each allocation the plan applies to fails, as the next call shows.
    all.failEveryNth = 1;
    M().SetPoolFaults(all);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 4, kTagA), nullptr);
    // Calling PoolAllocate directly goes past the plan, while ExAllocatePoolWithTag under the same
    // plan returns null.
    PVOID own = standin::PoolAllocate(NonPagedPool, 4, kTagA, __FILE__, __LINE__, nullptr);
    EXPECT_NE(own, nullptr);
    ExFreePool(own);
}

TEST_F(Pool, ThreadsAllocateAndFreeConcurrently)
{
    std::vector<standin::Thread> threads;
    for (int t = 0; t < 8; t++)
        threads.push_back(M().StartThread("allocator " + std::to_string(t), [] {
            std::vector<PVOID> held;
            for (int i = 0; i < 2000; i++) {
                // Sizes run from 1 to 100 and start over, so blocks of many sizes are in use at
                // once.
                held.push_back(ExAllocatePoolWithTag(NonPagedPool, 1 + i % 100, kTagA));
                // Once a 17th block is held the oldest goes, so allocations and frees alternate
                // for the rest of the run. The list belongs to one thread, and what the threads
                // share is the pool.
                if (held.size() > 16) {
                    ExFreePool(held.front());
                    held.erase(held.begin());
                }
            }
            for (PVOID p : held)
                ExFreePool(p);
        }));
    for (auto& t : threads)
        t.Join();
    // Meaningful only after the joins, when each thread has freed its remaining blocks.
    EXPECT_TRUE(M().OutstandingPool().empty());
}

}  // namespace
