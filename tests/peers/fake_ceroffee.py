#!/usr/bin/python3
"""A fake CEROFFEE roaster on 127.0.0.1 for the driver's tests.

Prints {"port": N} once listening. Reads one JSON command per line on stdin and answers each with one
JSON line. It serves one TCP connection at a time and answers requests strictly in order, as the
device does, so a late reply delays every reply after it.

Every frame received is recorded with its time and checked against the driver's whitelist; a frame
outside it is kept in "violations" and never acted on.

Commands:
  {"cmd": "set", "fields": {...}}          status fields (names of the O frame), e.g. {"mode": "51"}
  {"cmd": "device", "model": "0", "unit": "0", "serial_hex": "...", "version": "V1.2.3"}
  {"cmd": "record", "slot": "B", "ph01": 170, "trigger": 150, "hold": 300}
  {"cmd": "fault", ...}                    one-shot faults, see FAULTS below
  {"cmd": "frames"}                        {"frames": [{"hex", "t", "letter"}], "violations": [hex]}
  {"cmd": "clear"}                         forgets the frames received so far
  {"cmd": "state"}                         fields, records, connections
  {"cmd": "drop"}                          closes the current connection
  {"cmd": "hold", "letter": "W"}           replies to frames of this letter wait (a hung device; later
                                           requests wait behind them) until
  {"cmd": "release"}                       sends the held replies and ends the hold

FAULTS (each key optional; every one applies once, to the next matching request):
  "late": {"letter": "O", "delay_s": 0.5}  the reply goes out after the delay
  "split": [n1, n2, ...]                   every reply is sent in pieces of these sizes (kept until cleared)
  "garbage_hex": "4142"                    these bytes go out before the next reply
  "mute": "O"                              the next request of this letter gets no reply
  "disconnect_on": "O"                     the connection is closed on the next request of this letter
  "w_reply_hex": "02574503"               the W reply in place of STX W O ETX
  "readback_flip": 100                     the next R reply of slot B after a W has this record byte changed
  "no_start": true                         a G frame does not move the device to mode 01
  "no_eject": true                         a Z00 frame does not move the device to mode 47
"""

import json
import socket
import sys
import threading
import time

STX, ETX = 0x02, 0x03
FIELDS = [("programName", 7), ("mode", 2), ("count", 5), ("tempSensor1", 3), ("tempSensor2", 3),
          ("voltage", 3), ("currency", 3), ("power", 4), ("heatPower", 3), ("totalRunTime", 6),
          ("modeRunTime", 6), ("storage", 1), ("heater", 1), ("motor", 1), ("fan", 1), ("discharger", 1),
          ("buzzerStatus", 1), ("profileUpdate", 1), ("error", 1), ("position", 1), ("tempUnit", 1),
          ("adTimeState", 1)]
READS = {b"\x02B00\x03", b"\x02A\x03", b"\x02u\x03", b"\x02O\x03"}
FIXED = READS | {b"\x02RB\x03", b"\x02RC\x03", b"\x02gB\x03", b"\x02Z00\x03", b"\x02GB00\x03", b"\x02GC00\x03"}

lock = threading.Lock()
state = {
    "fields": {"programName": "PRGM CS", "mode": "51", "count": "00000", "tempSensor1": "172",
               "tempSensor2": "180", "voltage": "220", "currency": "125", "power": "1500", "heatPower": "000",
               "totalRunTime": "000100", "modeRunTime": "000010", "storage": "0", "heater": "0", "motor": "0",
               "fan": "0", "discharger": "0", "buzzerStatus": "0", "profileUpdate": "0", "error": "0",
               "position": "B", "tempUnit": "0", "adTimeState": "0"},
    "model": "0", "unit": "0", "serial": bytes([0x31, 0x02, 0x33, 0x03, 0x35, 0x36]), "version": b"V1.2.3",
    "records": {}, "frames": [], "violations": [], "faults": {}, "split": [], "written": False,
    "connections": 0, "polls": 0, "last_rx": 0.0,
}
conn_holder = {"conn": None}
released = threading.Event()
released.set()
t0 = time.monotonic()


def make_record(slot, ph01, trigger, hold, extra=5):
    rec = bytearray(b"0" * 289)
    for i in range(22, 288):
        rec[i] = 0x41 + (i % 26)   # uninterpreted bytes, carried unchanged
    rec[7:10] = b"%03d" % ph01
    rec[13:17] = b"%04d" % hold
    rec[17:20] = b"%03d" % trigger
    rec[20:22] = b"%02d" % extra
    rec[288] = ord(slot)
    return bytes(rec)


state["records"]["B"] = make_record("B", 170, 150, 300)
state["records"]["C"] = make_record("C", 180, 160, 200)


def valid_record(rec, slot):
    if len(rec) != 289 or rec[288] != ord(slot):
        return False
    groups = [rec[7:10], rec[13:17], rec[17:20], rec[20:22]]
    if not all(g.isdigit() for g in groups):
        return False
    ph01, hold, trigger, extra = (int(g) for g in groups)
    return 90 <= ph01 <= 200 and 80 <= trigger < ph01 and 0 <= hold <= 3600 and 0 <= extra <= 20


def whitelisted(frame):
    if frame in FIXED:
        return True
    if len(frame) == 292 and frame[:2] == b"\x02W" and frame[-1] == ETX:
        return valid_record(frame[2:291], "B")
    if len(frame) == 6 and frame[:2] == b"\x02P" and frame[-1] == ETX and frame[2:5].isdigit():
        return int(frame[2:5]) <= 100
    return False


def status_frame():
    out = b"\x02O"
    for name, width in FIELDS:
        text = state["fields"][name].encode("latin-1")
        out += text[:width].ljust(width, b" ")
    return out + b"00" + b"\x03"


def info_frame():
    body = bytearray(b"0" * 26)
    body[0:6] = state["serial"]
    body[7] = ord(state["model"])
    body[23] = ord(state["unit"])
    return b"\x02u" + bytes(body) + b"\x03"


def answer(frame):
    """The reply to one whitelisted frame (None: no reply) and whether to close afterwards."""
    f = state["faults"]
    letter = chr(frame[1])
    if f.get("disconnect_on") == letter:
        del f["disconnect_on"]
        return None, True
    if f.get("mute") == letter:
        del f["mute"]
        return None, False
    if frame == b"\x02B00\x03":
        return b"\x02B00\x03", False
    if frame == b"\x02A\x03":
        return b"\x02A" + state["version"][:6].ljust(6, b" ") + b"\x03", False
    if frame == b"\x02u\x03":
        return info_frame(), False
    if frame == b"\x02O\x03":
        state["polls"] += 1
        state["fields"]["count"] = "%05d" % state["polls"]
        return status_frame(), False
    if frame in (b"\x02RB\x03", b"\x02RC\x03"):
        slot = chr(frame[2])
        rec = bytearray(state["records"][slot])
        if slot == "B" and state["written"] and "readback_flip" in f:
            pos = f.pop("readback_flip")
            rec[pos] = ord("Z") if rec[pos] != ord("Z") else ord("Y")
        return b"\x02R" + bytes(rec) + b"00\x03", False
    if letter == "W":
        state["records"]["B"] = frame[2:291]
        state["written"] = True
        reply = bytes.fromhex(f.pop("w_reply_hex")) if "w_reply_hex" in f else b"\x02WO\x03"
        return reply, False
    if frame == b"\x02gB\x03":
        return None, False
    if letter == "G":
        state["fields"]["position"] = chr(frame[2])
        state["fields"]["programName"] = "PRGM CS" if frame[2] == ord("B") else "PRGM 01"
        if not f.pop("no_start", False):
            state["fields"]["mode"] = "01"
        return None, False
    if letter == "P":
        state["fields"]["heatPower"] = frame[2:5].decode()
        state["fields"]["heater"] = "1"
        return None, False
    if frame == b"\x02Z00\x03":
        if not f.pop("no_eject", False):
            state["fields"]["mode"] = "47"
        return None, False
    return None, False


def send_reply(conn, reply):
    with lock:
        garbage = bytes.fromhex(state["faults"].pop("garbage_hex")) if "garbage_hex" in state["faults"] else b""
        sizes = list(state["split"])
    data = garbage + reply
    if not sizes:
        conn.sendall(data)
        return
    at, i = 0, 0
    while at < len(data):
        n = sizes[i % len(sizes)]
        conn.sendall(data[at:at + n])
        at += n
        i += 1
        time.sleep(0.005)   # separate TCP segments


def split_frames(buf):
    """Frames of the received bytes: W by its fixed length, every other frame up to its first ETX."""
    frames = []
    while True:
        start = buf.find(bytes([STX]))
        if start < 0:
            return frames, b""
        buf = buf[start:]
        if len(buf) >= 2 and buf[1] == ord("W"):
            if len(buf) < 292:
                return frames, buf
            frames.append(buf[:292])
            buf = buf[292:]
            continue
        end = buf.find(bytes([ETX]), 1)
        if end < 0:
            return frames, buf
        frames.append(buf[:end + 1])
        buf = buf[end + 1:]


def serve(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = b""
    try:
        while True:
            chunk = conn.recv(4096)
            with lock:
                state["last_rx"] = time.monotonic()
            if not chunk:
                return
            frames, buf = split_frames(buf + chunk)
            for frame in frames:
                with lock:
                    ok = whitelisted(frame)
                    state["frames"].append({"hex": frame.hex(), "t": time.monotonic() - t0,
                                            "letter": chr(frame[1]) if len(frame) > 1 else "", "ok": ok})
                    if not ok:
                        state["violations"].append(frame.hex())
                        continue
                    late = state["faults"].get("late")
                    delay = 0.0
                    if late and late.get("letter") == chr(frame[1]):
                        delay = float(late.get("delay_s", 0.5))
                        del state["faults"]["late"]
                    reply, close = answer(frame)
                    held = state.get("hold") == chr(frame[1])
                if held:
                    released.wait(20.0)
                if close:
                    conn.close()
                    return
                if reply is not None:
                    if delay:
                        time.sleep(delay)   # the device is busy; later requests wait behind it
                    send_reply(conn, reply)
    except OSError:
        return


def accept_loop(srv):
    while True:
        conn, _ = srv.accept()
        with lock:
            state["connections"] += 1
            old = conn_holder["conn"]
            conn_holder["conn"] = conn
        if old is not None:
            try:
                old.close()
            except OSError:
                pass
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def settle():
    """Waits (lock held by the caller is released meanwhile) until no byte came for 50 ms, so frames that
    need no reply are recorded before they are reported."""
    deadline = time.monotonic() + 2.0
    while time.monotonic() < deadline and time.monotonic() - state["last_rx"] < 0.05:
        lock.release()
        try:
            time.sleep(0.01)
        finally:
            lock.acquire()


def command(req):
    cmd = req.get("cmd")
    with lock:
        if cmd == "set":
            for k, v in req.get("fields", {}).items():
                state["fields"][k] = v
            return {"ok": True}
        if cmd == "device":
            for k in ("model", "unit"):
                if k in req:
                    state[k] = req[k]
            if "serial_hex" in req:
                state["serial"] = bytes.fromhex(req["serial_hex"])
            if "version" in req:
                state["version"] = req["version"].encode("latin-1")
            return {"ok": True}
        if cmd == "record":
            slot = req["slot"]
            state["records"][slot] = make_record(slot, req["ph01"], req["trigger"], req.get("hold", 300),
                                                 req.get("extra", 5))
            if "slot_byte" in req:
                rec = bytearray(state["records"][slot])
                rec[288] = ord(req["slot_byte"])
                state["records"][slot] = bytes(rec)
            return {"ok": True}
        if cmd == "fault":
            for k, v in req.items():
                if k == "cmd":
                    continue
                if k == "split":
                    state["split"] = list(v)
                else:
                    state["faults"][k] = v
            return {"ok": True}
        if cmd == "frames":
            settle()
            return {"frames": list(state["frames"]), "violations": list(state["violations"])}
        if cmd == "clear":
            state["frames"].clear()
            return {"ok": True}
        if cmd == "state":
            return {"fields": dict(state["fields"]), "connections": state["connections"],
                    "record_b_hex": state["records"]["B"].hex(), "written": state["written"],
                    "frames": len(state["frames"])}
        if cmd == "hold":
            state["hold"] = req["letter"]
            released.clear()
            return {"ok": True}
        if cmd == "release":
            state["hold"] = None
            released.set()
            return {"ok": True}
        if cmd == "drop":
            conn = conn_holder["conn"]
            conn_holder["conn"] = None
        else:
            return {"error": "unknown command"}
    if conn is not None:
        try:
            conn.shutdown(socket.SHUT_RDWR)
            conn.close()
        except OSError:
            pass
    return {"ok": True}


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    threading.Thread(target=accept_loop, args=(srv,), daemon=True).start()
    print(json.dumps({"port": srv.getsockname()[1]}), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            reply = command(json.loads(line))
        except Exception as e:   # a broken command is the test's fault; say so instead of dying
            reply = {"error": str(e)}
        print(json.dumps(reply), flush=True)


if __name__ == "__main__":
    main()
