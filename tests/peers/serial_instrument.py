#!/usr/bin/python3
"""A line-based thermocouple instrument on a pty, for the serial line driver tests.

Started as:  serial_instrument.py PTY_PATH [LINE_END_PATH]
(LINE_END_PATH, the pty end the driver opens, is needed only for "stall": the instrument never reads it)
Prints {"ready": true} once the pty is open. Commands, one JSON object per line on stdin, each
answered by one JSON line:
  {"op": "reply", "text": "..."}      the answer to every following request line (default: fields
                                      "24.5,<n>,203.9" with CR LF, n counting requests from 1)
  {"op": "write", "text": "..."}      writes the text now
  {"op": "stream", "rate": 5}         sends "24.5,<n>,203.9" CR LF `rate` times a second (0 stops);
                                      after each line it prints {"event": "sent", "n": n} (events,
                                      not answers)
  {"op": "received"}                  -> {"received": all bytes received so far, as text}
  {"op": "stall"}                     the driver's end stops sending (as a line held by flow control):
                                      its writes wait, nothing of them arrives
  {"op": "resume"}                    the driver's end sends again
  {"op": "quit"}
"""

import json
import os
import select
import sys
import termios
import time
import tty


def main():
    fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    out = sys.stdout

    def say(obj):
        out.write(json.dumps(obj) + "\n")
        out.flush()

    received = b""
    pending = b""
    requests = 0
    reply = None
    rate = 0.0
    seq = 0
    next_send = None
    line_end = None   # the driver's end, opened for flow control only
    say({"ready": True})
    stdin = sys.stdin.fileno()
    stdin_buf = b""
    while True:
        timeout = None
        if next_send is not None:
            timeout = max(0.0, next_send - time.monotonic())
        ready, _, _ = select.select([fd, stdin], [], [], timeout)
        if fd in ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b""
            received += data
            pending += data
            while b"\n" in pending:
                _line, pending = pending.split(b"\n", 1)
                requests += 1
                text = reply if reply is not None else "24.5,%d,203.9\r\n" % requests
                os.write(fd, text.encode("ascii"))
        if stdin in ready:
            chunk = os.read(stdin, 4096)
            if not chunk:
                return
            stdin_buf += chunk
            while b"\n" in stdin_buf:
                line, stdin_buf = stdin_buf.split(b"\n", 1)
                if not line.strip():
                    continue
                cmd = json.loads(line)
                op = cmd.get("op")
                if op == "quit":
                    return
                if op == "reply":
                    reply = cmd["text"]
                    say({"ok": True})
                elif op == "write":
                    os.write(fd, cmd["text"].encode("ascii"))
                    say({"ok": True})
                elif op == "stream":
                    rate = float(cmd["rate"])
                    next_send = time.monotonic() if rate > 0 else None
                    say({"ok": True})
                elif op == "received":
                    say({"received": received.decode("ascii", "replace")})
                elif op in ("stall", "resume"):
                    if line_end is None:
                        line_end = os.open(sys.argv[2], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                    termios.tcflow(line_end, termios.TCOOFF if op == "stall" else termios.TCOON)
                    say({"ok": True})
                else:
                    say({"error": "unknown op"})
        if next_send is not None and time.monotonic() >= next_send:
            seq += 1
            os.write(fd, ("24.5,%d,203.9\r\n" % seq).encode("ascii"))
            say({"event": "sent", "n": seq})
            next_send += 1.0 / rate


if __name__ == "__main__":
    main()
