#!/usr/bin/python3
"""A scripted S7 CPU on 127.0.0.1 for the client's framing: it accepts one connection, confirms it,
answers the PDU negotiation in two COTP data units (the first without the end mark), then answers
the first read request with a PDU reference other than the request's.

Prints {"port": N} once listening and {"done": true} when the script has run.
"""

import json
import socket
import sys

from s7_cpu import read_tpkt, tpkt   # the framing of our small S7 CPU


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print(json.dumps({"port": srv.getsockname()[1]}), flush=True)
    conn, _ = srv.accept()
    read_tpkt(conn)                                          # connection request
    conn.sendall(tpkt(bytes.fromhex("11d00001000100c0010ac1020100c2020102")))
    setup = read_tpkt(conn)
    ref = setup[7 + 4:7 + 6]
    answer = bytes.fromhex("3203") + b"\x00\x00" + ref + bytes.fromhex("000800000000f0000001000100f0")
    # Two data units, each sent in pieces.
    first = tpkt(b"\x02\xf0\x00" + answer[:9])
    second = tpkt(b"\x02\xf0\x80" + answer[9:])
    for piece in (first[:3], first[3:], second[:5], second[5:]):
        conn.sendall(piece)
    request = read_tpkt(conn)
    ref = request[7 + 4:7 + 6]
    wrong = bytes([ref[0] ^ 0xFF, ref[1]])
    conn.sendall(tpkt(b"\x02\xf0\x80" + bytes.fromhex("3203") + b"\x00\x00" + wrong
                      + bytes.fromhex("00020006000004" "01ff0400101234")))
    print(json.dumps({"done": True}), flush=True)
    sys.stdin.read()                                         # holds the connection until the test ends


if __name__ == "__main__":
    main()
