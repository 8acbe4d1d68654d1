// Entry of the link that checks the freestanding loader libraries on their
// own; it is never run.
extern "C" [[noreturn]] void linkcheck_entry() {
    for (;;) {
    }
}
