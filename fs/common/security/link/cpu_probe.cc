// Only in libVeskClient.so, whose calls of signal() the linker sends here.
//
// As it loads, Crypto++ guards its look at the CPU with a SIGILL handler, and then puts the host's
// back with signal(), which drops its flags and its mask. A JVM's handler needs them. Repairing it
// afterwards would leave a moment in which it is wrong, so the handler is never replaced at all.

#include <csignal>

extern "C" sighandler_t __real_signal(int number, sighandler_t handler);

extern "C" sighandler_t __wrap_signal(int number, sighandler_t handler) {
#ifdef __x86_64__
  // Every such CPU has the instruction that is tried. Elsewhere the probe may really trap.
  if (number == SIGILL) return SIG_DFL;
#endif
  return __real_signal(number, handler);
}
