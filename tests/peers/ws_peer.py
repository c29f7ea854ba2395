#!/usr/bin/python3
"""WebSocket JSON roaster controller for the driver tests, on 127.0.0.1 and an ephemeral port.

Steered by JSON lines on stdin; reports JSON lines on stdout:
  {"port": N}                  first line, once listening
  {"recv": message}            every message a client sent, as received
  {"ack": name}                after a command is done (a push has been sent, a close completed)
Commands:
  {"data": {...}}              data object of later replies ({"id": id, "data": data})
  {"mode": "reply"|"hold"}     hold keeps requests unanswered until {"release": true}
  {"release": true}            answers every held request now
  {"push": {...}}              sends the object to every client
  {"raw": "text"}              sends the text as it is to every client
  {"close": true}              closes every client connection
  {"writes": true}             -> {"ack": "writes", "writes": N} messages received that were no read request
Ends when stdin closes.
"""

import argparse
import asyncio
import json
import ssl
import sys
import threading

import websockets


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Peer:
    def __init__(self):
        self.clients = set()
        self.data = {}
        self.mode = "reply"
        self.held = []
        self.writes = 0

    async def handler(self, ws, path=None):
        self.clients.add(ws)
        try:
            async for text in ws:
                try:
                    msg = json.loads(text)
                except ValueError:
                    out({"recv_text": text})
                    continue
                out({"recv": msg})
                if not (isinstance(msg, dict) and msg.get("command") == "getData"):
                    self.writes += 1
                if isinstance(msg, dict) and msg.get("command") == "getData":
                    if self.mode == "hold":
                        self.held.append((ws, msg.get("id")))
                    else:
                        await ws.send(json.dumps({"id": msg.get("id"), "data": self.data}))
        except websockets.ConnectionClosed:
            pass
        finally:
            self.clients.discard(ws)

    async def command(self, cmd):
        if "data" in cmd:
            self.data = cmd["data"]
            return "data"
        if "mode" in cmd:
            self.mode = cmd["mode"]
            return "mode"
        if "release" in cmd:
            held, self.held = self.held, []
            for ws, rid in held:
                await ws.send(json.dumps({"id": rid, "data": self.data}))
            return "release"
        if "push" in cmd:
            for ws in list(self.clients):
                await ws.send(json.dumps(cmd["push"]))
            return "push"
        if "raw" in cmd:
            for ws in list(self.clients):
                await ws.send(cmd["raw"])
            return "raw"
        if "close" in cmd:
            for ws in list(self.clients):
                await ws.close()
            return "close"
        return "unknown"


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    peer = Peer()
    loop = asyncio.get_running_loop()
    lines = asyncio.Queue()

    def read_stdin():
        for line in sys.stdin:
            loop.call_soon_threadsafe(lines.put_nowait, line)
        loop.call_soon_threadsafe(lines.put_nowait, None)

    async with websockets.serve(peer.handler, "127.0.0.1", 0, ssl=ctx) as server:
        out({"port": server.sockets[0].getsockname()[1]})
        threading.Thread(target=read_stdin, daemon=True).start()
        while True:
            line = await lines.get()
            if line is None:
                break
            line = line.strip()
            if not line:
                continue
            cmd = json.loads(line)
            if "writes" in cmd:
                out({"ack": "writes", "writes": peer.writes})
            else:
                out({"ack": await peer.command(cmd)})


if __name__ == "__main__":
    asyncio.run(main())
