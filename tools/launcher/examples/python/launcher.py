#!/usr/bin/env python3
"""A launcher for the Brennamor updater in Python, with the standard library
only: libbrennamor_launcher through ctypes.

    launcher.py [--library PATH] [--updater PATH] [--answer ask|yes|no]
                [--plain] [--env NAME=VALUE]... -- ACTION ARGUMENTS...

It starts the updater with the action's arguments (the library puts the
pipe's name after the action), shows its states, a progress bar, its messages
and questions, and ends with the updater's exit code. Ctrl-C asks the updater
to abort (it saves what it downloaded and ends in state 15); a second Ctrl-C
closes the pipe, which the updater also takes as an abort.
"""

import argparse
import ctypes
import os
import signal
import sys

MSG_PROGRESS, MSG_STATE, MSG_QUESTION, MSG_SEEDING_INFO = 1, 2, 13, 23
# States after which the updater does nothing more worth watching (failed,
# invalid arguments, installer downloaded, latest version, aborted, installed,
# uninstalled, copied, server maintenance): the launcher closes the pipe then,
# and the updater ends. A launcher that stays open keeps it seeding.
FINAL_STATES = {1, 3, 13, 14, 15, 17, 18, 19, 22}
OK, TIMEOUT, ENDED = 0, 1, 2
EVENT_MESSAGE, EVENT_EXIT = 1, 2


class Event(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int),
        ("id", ctypes.c_int),
        ("state", ctypes.c_int),
        ("done", ctypes.c_uint64),
        ("total", ctypes.c_uint64),
        ("rate", ctypes.c_uint64),
        ("seconds_left", ctypes.c_uint64),
        ("text", ctypes.c_char * 4096),
        ("free_bytes", ctypes.c_uint64),
        ("error_type", ctypes.c_int),
        ("seeding_valid", ctypes.c_int),
        ("seeding_first_status", ctypes.c_uint32),
        ("seeding_upload_limit", ctypes.c_uint32),
        ("seeding_second_status", ctypes.c_uint32),
        ("exit_code", ctypes.c_int),
    ]


def load_library(path):
    lib = ctypes.CDLL(path)
    lib.brennamor_launcher_create.restype = ctypes.c_void_p
    lib.brennamor_launcher_create.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t]
    lib.brennamor_launcher_start.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p),
                                             ctypes.c_size_t, ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t]
    lib.brennamor_launcher_next_event.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(Event)]
    for name in ("abort", "close"):
        getattr(lib, "brennamor_launcher_" + name).argtypes = [ctypes.c_void_p]
    lib.brennamor_launcher_answer.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.brennamor_launcher_destroy.argtypes = [ctypes.c_void_p]
    lib.brennamor_launcher_destroy.restype = None
    lib.brennamor_launcher_error.argtypes = [ctypes.c_void_p]
    lib.brennamor_launcher_error.restype = ctypes.c_char_p
    lib.brennamor_state_name.restype = ctypes.c_char_p
    lib.brennamor_message_name.restype = ctypes.c_char_p
    return lib


def strings(values):
    array = (ctypes.c_char_p * max(len(values), 1))()
    for i, value in enumerate(values):
        array[i] = value.encode()
    return array


class Display:
    """The progress bar on a terminal; one line per whole percent with --plain."""

    def __init__(self, plain):
        self.plain = plain
        self.last_percent = -1
        self.bar_shown = False

    def line(self, text):
        if self.bar_shown:
            sys.stdout.write("\n")
            self.bar_shown = False
        print(text, flush=True)

    def progress(self, done, total, rate, seconds_left):
        percent = done * 100 // total if total else 0
        if self.plain:
            if percent != self.last_percent:
                self.last_percent = percent
                self.line(f"progress {percent}% ({done} of {total} bytes)")
            return
        width = 40
        filled = width * percent // 100
        sys.stdout.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {percent:3d}%  "
                         f"{rate / 1e6:7.1f} MB/s  {seconds_left} s left ")
        sys.stdout.flush()
        self.bar_shown = True


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.environ.get("BRENNAMOR_BUILD_DIR", os.path.join(here, "..", "..", "..", "..", "build"))
    parser = argparse.ArgumentParser(description="Runs the Brennamor updater and shows what it does.")
    parser.add_argument("--library", default=os.path.join(build, "tools", "launcher", "libbrennamor_launcher.so"))
    parser.add_argument("--updater", default=os.path.join(build, "updater", "brennamor_updater"))
    parser.add_argument("--game", default="brennamor", help="the game's name, which names the pipe")
    parser.add_argument("--answer", choices=("ask", "yes", "no"), default="ask",
                        help="how questions are answered (ask: at the terminal)")
    parser.add_argument("--plain", action="store_true", help="lines only, no progress bar")
    parser.add_argument("--stay", action="store_true", help="keep the pipe open after a final state (until Ctrl-C)")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("arguments", nargs="+", help="the action and its arguments")
    options = parser.parse_args()

    lib = load_library(options.library)
    error = ctypes.create_string_buffer(512)
    session = lib.brennamor_launcher_create(options.game.encode(), error, len(error))
    if not session:
        sys.exit(f"launcher: {error.value.decode()}")
    stop_asked = []
    signal.signal(signal.SIGINT, lambda *_: stop_asked.append(True))
    display = Display(options.plain)
    exit_code = 1
    try:
        arguments, environment = strings(options.arguments), strings(options.env)
        if lib.brennamor_launcher_start(session, options.updater.encode(), arguments, len(options.arguments),
                                        environment, len(options.env)) != OK:
            sys.exit(f"launcher: {lib.brennamor_launcher_error(session).decode()}")
        event = Event()
        aborts_sent = 0
        while True:
            if len(stop_asked) > aborts_sent:
                aborts_sent = len(stop_asked)
                if aborts_sent == 1:
                    display.line("abort asked: the updater saves its work and ends")
                    lib.brennamor_launcher_abort(session)
                else:
                    lib.brennamor_launcher_close(session)
            result = lib.brennamor_launcher_next_event(session, 200, ctypes.byref(event))
            if result == TIMEOUT:
                continue
            if result == ENDED:
                break
            if result != OK:
                # A message that does not decode is skipped; after a broken
                # stream the pipe is closed and the exit event follows.
                display.line(f"launcher: {lib.brennamor_launcher_error(session).decode()}")
                continue
            if event.kind == EVENT_EXIT:
                exit_code = event.exit_code
                display.line(f"the updater ended with exit code {exit_code}")
                break
            text = event.text.decode("utf-8", "replace")
            if event.id == MSG_PROGRESS:
                display.progress(event.done, event.total, event.rate, event.seconds_left)
            elif event.id == MSG_STATE:
                display.line(f"state {event.state}: {lib.brennamor_state_name(event.state).decode()}")
                if event.state in FINAL_STATES and not options.stay:
                    lib.brennamor_launcher_close(session)
            elif event.id == MSG_QUESTION:
                yes = ask(display, options.answer)
                lib.brennamor_launcher_answer(session, 1 if yes else 0)
            elif event.id == MSG_SEEDING_INFO:
                display.line(f"seeding: {event.seeding_second_status} peers, status {event.seeding_first_status}")
            else:
                name = lib.brennamor_message_name(event.id).decode()
                display.line(f"{name}: {text}" if text else name)
    finally:
        lib.brennamor_launcher_destroy(session)
    sys.exit(exit_code)


def ask(display, how):
    if how != "ask":
        display.line(f"question answered {how}")
        return how == "yes"
    display.line("the updater asks: try again? [y/n]")
    try:
        return input().strip().lower().startswith("y")
    except EOFError:
        return False


if __name__ == "__main__":
    main()
