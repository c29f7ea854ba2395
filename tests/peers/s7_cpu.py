#!/usr/bin/python3
"""A small S7 CPU on 127.0.0.1 over ISO-on-TCP, for the driver's tests where node-snap7 is not needed:
connection setup, PDU negotiation, area reads and writes of data blocks 1-3 (1024 bytes each).

Started as:  s7_cpu.py [--pdu N]   (the PDU length it negotiates, 240 by default; a small one splits
                                    every write into several requests)
Prints {"port": N} once listening. Serves one connection at a time, answering requests in order.
Commands, one JSON object per line on stdin, each answered by one JSON line:
  {"op": "hold"}      answers to write requests are held (the requests are still taken and counted)
  {"op": "release"}   ends the hold and sends every held answer
  {"op": "writes"}    -> {"writes": N} write requests received so far, answered or not
  {"op": "get", "db": 1, "start": 0, "size": 4}   -> {"hex": "..."}
  {"op": "set", "db": 1, "start": 0, "hex": "..."}
"""

import argparse
import json
import socket
import struct
import sys
import threading

lock = threading.Lock()
released = threading.Event()
released.set()
state = {"writes": 0}
blocks = {db: bytearray(1024) for db in (1, 2, 3)}

CONNECT_CONFIRM = bytes.fromhex("11d00001000100c0010ac1020100c2020102")
AREA_DB = 0x84
WL_BIT = 0x01


def tpkt(payload):
    return b"\x03\x00" + struct.pack(">H", len(payload) + 4) + payload


def data_unit(pdu):
    return tpkt(b"\x02\xf0\x80" + pdu)


def ack(ref, param, data=b""):
    return b"\x32\x03\x00\x00" + ref + struct.pack(">HH", len(param), len(data)) + b"\x00\x00" + param + data


def read_tpkt(conn):
    head = b""
    while len(head) < 4:
        chunk = conn.recv(4 - len(head))
        if not chunk:
            raise EOFError
        head += chunk
    length = struct.unpack(">H", head[2:4])[0]
    body = b""
    while len(body) < length - 4:
        chunk = conn.recv(length - 4 - len(body))
        if not chunk:
            raise EOFError
        body += chunk
    return head + body


def item(param):
    """(word length, amount, db, area, start in bytes or bits) of the request's one item."""
    wordlen = param[5]
    amount, db = struct.unpack(">HH", param[6:10])
    area = param[10]
    address = (param[11] << 16) | (param[12] << 8) | param[13]
    return wordlen, amount, db, area, address


def answer(pdu, pdu_length):
    ref = pdu[4:6]
    plen, dlen = struct.unpack(">HH", pdu[6:10])
    param = pdu[10:10 + plen]
    data = pdu[10 + plen:10 + plen + dlen]
    fn = param[0]
    if fn == 0xF0:
        return ack(ref, b"\xf0\x00\x00\x01\x00\x01" + struct.pack(">H", pdu_length)), False
    wordlen, amount, db, area, address = item(param)
    if area != AREA_DB or db not in blocks:
        return ack(ref, bytes([fn, 1]), b"\x0a\x00\x00\x00" if fn == 0x04 else b"\x0a"), fn == 0x05
    mem = blocks[db]
    if fn == 0x04:
        start = address // 8
        return ack(ref, b"\x04\x01", b"\xff\x04" + struct.pack(">H", amount * 8) + bytes(mem[start:start + amount])), False
    payload = data[4:]
    if wordlen == WL_BIT:
        byte, bit = divmod(address, 8)
        mem[byte] = (mem[byte] | (1 << bit)) if payload[0] else (mem[byte] & ~(1 << bit))
    else:
        start = address // 8
        mem[start:start + len(payload)] = payload
    return ack(ref, b"\x05\x01", b"\xff"), True


def serve(conn, pdu_length):
    try:
        read_tpkt(conn)
        conn.sendall(tpkt(CONNECT_CONFIRM))
        while True:
            frame = read_tpkt(conn)
            pdu = frame[7:]
            with lock:
                reply, is_write = answer(pdu, pdu_length)
                if is_write:
                    state["writes"] += 1
            if is_write:
                released.wait(20.0)   # a hung CPU: the answer waits for the release
            conn.sendall(data_unit(reply))
    except (EOFError, OSError):
        pass
    finally:
        conn.close()


def accept_loop(srv, pdu_length):
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, pdu_length), daemon=True).start()


def command(req):
    op = req.get("op")
    with lock:
        if op == "hold":
            released.clear()
            return {"ok": True}
        if op == "release":
            released.set()
            return {"ok": True}
        if op == "writes":
            return {"writes": state["writes"]}
        if op == "get":
            mem = blocks[req["db"]]
            return {"hex": bytes(mem[req["start"]:req["start"] + req["size"]]).hex()}
        if op == "set":
            data = bytes.fromhex(req["hex"])
            blocks[req["db"]][req["start"]:req["start"] + len(data)] = data
            return {"ok": True}
    return {"error": "unknown op"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pdu", type=int, default=240)
    args = ap.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    threading.Thread(target=accept_loop, args=(srv, args.pdu), daemon=True).start()
    print(json.dumps({"port": srv.getsockname()[1]}), flush=True)
    for line in sys.stdin:
        if line.strip():
            print(json.dumps(command(json.loads(line))), flush=True)


if __name__ == "__main__":
    main()
