// workqueue.cpp - the system thread of a manager: items one at a time, in the order posted.
#include "pnpint.h"

namespace standin::pnp {

namespace {

// While a surprise-removed stack waits for its last file to close, the idle thread looks again
// this often (kernel time, 100 ns units: 10 ms).  On the virtual clock this costs nothing while
// other threads run, and a close is noticed at the next look, never by luck.
constexpr int64_t kPollInterval = 10 * 10000;

}  // namespace

WorkQueue::WorkQueue(std::string name, std::function<bool()> pollWanted, std::function<void()> poll)
    : name_(std::move(name)), pollWanted_(std::move(pollWanted)), poll_(std::move(poll))
{
    KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
    thread_ = StartKernelThread(name_, [this] { Body(); });
}

WorkQueue::~WorkQueue()
{
    Stop();
}

void WorkQueue::Post(std::function<void()> item)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_)
            return;
        items_.push_back(std::move(item));
    }
    KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE);
}

void WorkQueue::PostAndWait(const std::function<void()>& item, KEVENT& done)
{
    bool posted;
    {
        std::lock_guard<std::mutex> guard(lock_);
        posted = !stopping_;
        if (posted)
            items_.push_back(item);
    }
    if (!posted) {
        ReportFinding("not-implemented", "the " + name_ + " thread was asked for work after it stopped");
        return;
    }
    KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

void WorkQueue::Run(const std::function<void()>& item)
{
    if (OnQueueThread()) {
        item();
        return;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PostAndWait([&item, &done] {
        item();
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    }, done);
}

void WorkQueue::RunUntilIdle(const std::function<bool()>& item)
{
    if (OnQueueThread()) {
        (void)item();
        return;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Runs the item; while it is not done, or more work came in behind it, it goes to the back of
    // the queue again, so that the caller is woken once, when the queue has run dry.
    std::function<void()> step;
    step = [&] {
        bool finished = item();
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!stopping_ && (!finished || !items_.empty())) {
                items_.push_back(step);
                return;
            }
        }
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    };
    PostAndWait(step, done);
}

bool WorkQueue::Idle()
{
    std::lock_guard<std::mutex> guard(lock_);
    return items_.empty() && !running_;
}

bool WorkQueue::OnQueueThread() const
{
    return thread_ != nullptr && CurrentThread() == thread_;
}

void WorkQueue::Stop()
{
    if (thread_ == nullptr)
        return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    KeSetEvent(&wake_, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
    ObfDereferenceObject(thread_);
    thread_ = nullptr;
}

void WorkQueue::Body()
{
    for (;;) {
        std::function<void()> item;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!items_.empty()) {
                item = std::move(items_.front());
                items_.pop_front();
                running_ = true;
            } else if (stopping_) {
                return;
            }
        }
        if (item) {
            item();
            std::lock_guard<std::mutex> guard(lock_);
            running_ = false;
            continue;
        }
        if (pollWanted_ && pollWanted_()) {
            // The look comes after a quiet interval, never right after an item: what the item's
            // caller does next is not raced by it.
            LARGE_INTEGER interval;
            interval.QuadPart = -kPollInterval;
            if (KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, &interval) == STATUS_TIMEOUT)
                poll_();
        } else {
            KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, nullptr);
        }
    }
}

}  // namespace standin::pnp
