/*
 * interrupt.h - a stop asked for by the user (Ctrl-C, SIGINT or SIGTERM; on Windows the console's
 * control events).  The handler only notes it; the loader stops at the next point where the
 * device can be left in a known state, ends the DFU exchange there, and takes everything down as
 * after any other failure, so that its files are complete and its temporary files gone.
 */
#ifndef DFULOAD_INTERRUPT_H
#define DFULOAD_INTERRUPT_H

namespace dfuload {

/* Installs the handlers for the length of a run; a second stop asked for while the loader winds
 * down ends the process at once. */
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
};

/* The name of the signal or event that asked for the stop ("SIGINT"); nullptr while none has. */
const char* Interruption();

/* Notes a stop as the handler does (for tests, and for the handler itself). */
void Interrupt(int signalNumber);

/* While a guard is installed: what to do when the process is about to end abnormally (the
 * stand-in machine stopped, SIGABRT): write out the files of the run as far as they go.  The
 * routine runs in a signal handler, once, and must not wait for a lock. */
void OnAbnormalEnd(void (*routine)());

} // namespace dfuload

#endif
