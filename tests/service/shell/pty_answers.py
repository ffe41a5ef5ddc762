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
    (['3', 'input'], b'r\n', 4),
]

# Input boxes on the terminal: (type, typed text, expected answer, value).
INPUT_CASES = [
    ('1', b' and after\r', 6, b'typed before and after'),
    ('6', b'\x7f\x7f\x7f\x7f\x7f\x7fnow\n', 6, b'typed now'),
    ('0', b'x\x1b[Dy\x1bOAz\r', 1, b'typed beforexyz'),  # arrow keys are not Escape
    ('0', b'more\x1b', 0, b'typed before'),  # Escape leaves the value
    ('1', b'more\x04', 7, b'typed before'),  # so does the end of input
    ('6', b'\x7f' * 20 + b'\r', 6, b'')]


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
    for box_type, typed, expected, value in INPUT_CASES:
        code, shown = run(program, [box_type, 'input'], typed)
        if code != expected or b'value [' + value + b']' not in shown:
            failures += 1
            print(f'input {box_type} typing {typed!r}: answer {code}, expected {expected} with {value!r}; '
                  f'shown {shown!r}')
    if failures:
        sys.exit(1)
    print(f'{len(CASES) + len(INPUT_CASES)} answers as expected')


if __name__ == '__main__':
    main()
