#!/usr/bin/python3
"""Answers the questions of message_prompt on a real terminal (a pty).

Each case starts the program on a new pty, waits for its prompt, types the
text and checks the exit status (the answer).
Usage: pty_answers.py MESSAGE_PROMPT
"""
import os
import pty
import select
import sys
import time

CASES = [
    # (arguments, typed text, expected answer)
    (['1'], b'n\n', 7),
    (['1'], b'Y\n', 6),
    (['1'], b'maybe\nn\n', 7),
    (['1'], b'\x04', 6),  # end of input: the answer a service gets
    (['3'], b'c\n', 2),
    (['5'], b'r\n', 4),
    (['6'], b'o\n', 1),
    (['6'], b'c\n', 2),
    (['0'], b'\n', 1),
    (['1', 'input'], b'', 7),  # no input box here: not confirmed
    (['0', 'input'], b'', 0),
    (['3', 'input'], b'r\n', 4),
]


def read_until(fd, marker, seconds):
    seen = b''
    deadline = time.time() + seconds
    while marker not in seen and time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    return seen


def run(program, arguments, typed):
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(program, [program] + arguments)
    shown = b''
    if typed:
        shown = read_until(fd, b']', 10)
        os.write(fd, typed)
    shown += read_until(fd, b'answer', 10)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), shown


def main():
    program = sys.argv[1]
    failures = 0
    for arguments, typed, expected in CASES:
        code, shown = run(program, arguments, typed)
        if code != expected:
            failures += 1
            print(f'{arguments} typing {typed!r}: answer {code}, expected {expected}; shown {shown!r}')
    if failures:
        sys.exit(1)
    print(f'{len(CASES)} answers as expected')


if __name__ == '__main__':
    main()
