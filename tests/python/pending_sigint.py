"""A Ctrl-C that lands just as a call starts, made on purpose: the tests of
test_interrupt.py use it in their own process and in the child processes
they start, which import it before kestro."""
import _thread
import functools
import operator


def call_as_sigint_lands(fn, interrupt):
    """Calls fn (no arguments) with SIGINT delivered and its handler not run
    yet: interrupt_main marks the signal as its arrival does, and fn follows
    from C (map over operator.call), with no Python code between the two to
    run the handler. `interrupt` is what the handler raises. Answers "raised"
    when the call raised it, "late" when it came only after the call had
    returned, and "lost" when it never came."""
    returned = []
    steps = [_thread.interrupt_main, fn, functools.partial(returned.append, True)]
    try:
        list(map(operator.call, steps))
    except interrupt:
        return "late" if returned else "raised"
    return "lost"
