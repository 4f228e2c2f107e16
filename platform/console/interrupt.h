// The interrupt notice: a queue of capacity 1 that a program waits on until
// the user interrupts it (Ctrl+C), or until the program posts the notice
// itself (a Quit menu item). The first notice is the one taken; later ones
// change nothing.
#pragma once

namespace vornconsole {

/// Creates the queue; false when the system gives none. Call once, before
/// the calls below.
bool openInterruptQueue();
/// From now on the interrupt puts a notice into the queue instead of ending
/// the process. Before this call the system's default handling holds.
void catchInterrupt();
/// Puts a notice into the queue; any thread.
void postInterrupt();
/// True when a notice is there (it is not taken): for waits of their own
/// that an interrupt should cut short.
bool interruptPending();
/// Waits until a notice is there and takes it.
void waitInterrupt();

}  // namespace vornconsole
