#!/usr/bin/python3
"""A fake of the maker's cloud API over HTTPS on 127.0.0.1, for the client, outbox and service tests.

Usage: fake_cloud.py --cert CERT --key KEY [--port 0]
Prints {"port": N} on one line once listening; exits on stdin EOF or SIGTERM.

Control endpoints (no token needed), all JSON:
  POST /_fake/seed     {"users": [{"email", "password", "token"?, "nickname"?, "permissions"?}],
                        "coffees": [...], "blends": [...], "schedule": [...], "profiles": {code: {...}},
                        "machines": [...], "machine_extras": [raw list entries, any JSON],
                        "curves": {roast_id: text}, "signup_url": text,
                        "conflict_details": false (a 412 carries only the ETag, not the current record),
                        "notifications": {...}, "notification_items": [...]}
  POST /_fake/machine  {"machine_id", "changes": {...}} another computer edits a record (new revision);
                       {"machine_id", "erase": true} the record is deleted on the server
  POST /_fake/curve    {"roast_id", "hex": raw bytes, "form": "gzip" (default), "plain", "truncated" (half
                        of the gzip stream), "corrupt" (a gzip header, then junk) or "bomb" ("size" zero
                        bytes, gzip)} the answer to GET /kroast/<id>/profile, as it is
  POST /_fake/fault    {"path": prefix ("" for any), "method": "" or verb, "kind": one of
                        500 401 503 hang cut cut_before cut_mid garbage no_machines delay 404 412 422 302
                        huge drip echo headers ("headers": a 200 whose header lines never end),
                        "seconds": the wait of a delay (then the request is answered normally),
                        "size" and "framing" of a huge answer (the request takes effect, then an endless-looking
                        200 body of that many bytes: "length" announces it, "chunked" sends chunks, "close"
                        ends it by closing the connection; "slow": 64 KiB of it every 0.1 s),
                        "seconds" of a drip (the request takes effect, then 2 bytes of its answer every 0.2 s),
                        "status" of an echo (an error answer whose "error" repeats the request line, headers and
                        body as they came, in base64, and a bare piece of the bearer token or password, and whose
                        "details" has the headers as field names),
                        "location": where a 302 points (default: the request's own path, which
                        answers normally once the fault is used up),
                        "details": the "details" of an error answer,
                        "count": n (default 1), "after": n matching requests pass first (default 0),
                        "retry_after": seconds, "replace": drop queued faults first}
  GET  /_fake/journal  every request so far: method, path, headers (lower case), body size, the body
                       when it is JSON ("json", else null), applied
  GET  /_fake/state    roasts (by id), profiles (by id, text), keys applied, machines, references
  POST /_fake/reset    forget everything
"""

import argparse
import base64
import gzip
import json
import os
import signal
import ssl
import sys
import threading
import time
import uuid
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

LOCK = threading.Lock()
STOP = threading.Event()
HANG_LIMIT_S = 60.0


def fresh_state():
    return {
        "users": [],
        "tokens": {},
        "coffees": [],
        "blends": [],
        "schedule": [],
        "server_time": 1000,
        "profiles": {},
        "machines": {},
        "machine_extras": [],
        "signup_url": None,
        "conflict_details": True,
        "curve_bytes": {},
        "no_machines": False,
        "notifications": None,
        "notification_items": [],
        "roasts": {},
        "roast_posts": {},
        "keys": {},
        "curves": {},
        "references": {},
        "locks": [],
        "faults": [],
        "journal": [],
    }


STATE = fresh_state()


def envelope(result, status=200):
    body = {"success": 200 <= status < 300, "result": result}
    if STATE["notifications"] is not None:
        body["notifications"] = STATE["notifications"]
    return body


def error_body(message, details=None, code=None):
    body = {"success": False, "error": message}
    if details is not None:
        body["details"] = details
    if code is not None:
        body["code"] = code
    return body


def curve_bytes(req):
    form = req.get("form", "gzip")
    if form == "bomb":
        packer = zlib.compressobj(9, zlib.DEFLATED, 31)
        chunk = bytes(1 << 20)
        out = []
        left = int(req["size"])
        while left > 0:
            out.append(packer.compress(chunk[: min(left, len(chunk))]))
            left -= len(chunk)
        out.append(packer.flush())
        return b"".join(out)
    raw = bytes.fromhex(req.get("hex", ""))
    if form == "plain":
        return raw
    if form == "corrupt":
        # A gzip header, then deflate blocks of the reserved type.
        return b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + b"\xff" * 64
    packed = gzip.compress(raw, 9)
    if form == "truncated":
        return packed[: len(packed) // 2]
    return packed


def take_fault(method, path):
    with LOCK:
        for fault in STATE["faults"]:
            if fault["count"] <= 0:
                continue
            if fault.get("method") and fault["method"] != method:
                continue
            if not path.startswith(fault.get("path", "")):
                continue
            if fault.get("after", 0) > 0:
                fault["after"] -= 1
                continue
            fault["count"] -= 1
            return fault
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-cloud"

    def log_message(self, fmt, *args):  # the journal records requests; stderr stays quiet
        pass

    # ---- plumbing ----
    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if self.headers.get("Content-Encoding", "").lower() == "gzip" and raw:
            raw = gzip.decompress(raw)
        return raw

    def send_json(self, status, obj, headers=None):
        data = json.dumps(obj, ensure_ascii=False, allow_nan=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def send_raw(self, status, data, headers):
        self.send_response(status)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def cut(self):
        self.close_connection = True
        try:
            self.connection.shutdown(2)
        except OSError:
            pass

    def journal(self, method, path, body, applied=None):
        try:
            parsed = json.loads(body) if body else None
        except ValueError:
            parsed = None
        entry = {
            "method": method,
            "path": path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body_bytes": len(body),
            "json": parsed,
            "applied": applied,
        }
        with LOCK:
            STATE["journal"].append(entry)
        return entry

    def user(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        with LOCK:
            return STATE["tokens"].get(auth[7:])

    # ---- verbs ----
    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def dispatch(self, method):
        try:
            parts = urlsplit(self.path)
            path = parts.path
            query = {k: v[0] for k, v in parse_qs(parts.query).items()}
            body = self.read_body()
            if path.startswith("/_fake/"):
                return self.control(method, path, body)
            entry = self.journal(method, path, body)
            fault = take_fault(method, path)
            if fault and fault["kind"] == "delay":
                STOP.wait(min(float(fault.get("seconds", 1.0)), HANG_LIMIT_S))
            if fault and fault["kind"] == "echo":
                return self.echo(fault, body)
            if fault and fault["kind"] not in ("cut", "no_machines", "delay", "huge", "drip"):
                return self.fault(fault)
            if fault and fault["kind"] == "no_machines":
                with LOCK:
                    STATE["no_machines"] = True
            status, obj, headers = self.route(method, path, query, body, entry)
            if fault and fault["kind"] == "cut":
                # The request took effect; the answer never arrives.
                return self.cut()
            if fault and fault["kind"] == "huge":
                return self.huge(int(fault.get("size", 1 << 30)), fault.get("framing", "length"), bool(fault.get("slow")))
            if fault and fault["kind"] == "drip":
                return self.drip(float(fault.get("seconds", 30.0)))
            if isinstance(obj, bytes):
                return self.send_raw(status, obj, headers)
            if status == 204:
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            return self.send_json(status, obj, headers)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def fault(self, fault):
        kind = str(fault["kind"])
        if kind == "hang":
            deadline = time.monotonic() + HANG_LIMIT_S
            while time.monotonic() < deadline and not STOP.is_set():
                STOP.wait(0.05)
            return self.cut()
        if kind == "headers":
            # Each line well under any single header's limit; together they never end.
            self.wfile.write(b"HTTP/1.1 200 OK\r\n")
            deadline = time.monotonic() + HANG_LIMIT_S
            n = 0
            while time.monotonic() < deadline and not STOP.is_set():
                self.wfile.write(b"X-Filler-%d: %s\r\n" % (n, b"f" * 1000))
                n += 1
                if n % 64 == 0:
                    self.wfile.flush()
            return self.cut()
        if kind == "cut_before":
            return self.cut()
        if kind == "cut_mid":
            data = json.dumps(envelope({"roast_id": "x" * 200})).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            return self.cut()
        if kind == "garbage":
            return self.send_raw(200, b"{not json", {"Content-Type": "application/json"})
        headers = {}
        if kind == "302":
            headers["Location"] = fault.get("location") or self.path
        if kind == "503" and fault.get("retry_after") is not None:
            headers["Retry-After"] = str(fault["retry_after"])
        status = int(kind)
        return self.send_json(status, error_body("fault " + kind, fault.get("details")), headers)

    def huge(self, size, framing, slow=False):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if framing == "length":
            self.send_header("Content-Length", str(size))
        elif framing == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        head = b'{"success": true, "result": {"roast_id": "'
        block = b"x" * ((64 << 10) if slow else (1 << 20))
        sent = 0
        deadline = time.monotonic() + HANG_LIMIT_S
        while sent < size and not STOP.is_set():
            part = (head if sent == 0 else block)[: size - sent]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part) if framing == "chunked" else part)
            sent += len(part)
            if slow:
                self.wfile.flush()
                if time.monotonic() > deadline or STOP.wait(0.1):
                    break
        if framing == "chunked":
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def drip(self, seconds):
        data = json.dumps(envelope({"roast_id": "d" * 400})).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        deadline = time.monotonic() + min(seconds, HANG_LIMIT_S)
        for i in range(0, len(data), 2):
            if time.monotonic() > deadline or STOP.wait(0.2):
                break
            self.wfile.write(data[i:i + 2])
            self.wfile.flush()
        self.cut()

    def echo(self, fault, body):
        lines = [self.requestline] + ["%s: %s" % (k, v) for k, v in self.headers.items()]
        raw = "\r\n".join(lines) + "\r\n\r\n" + body.decode("utf-8", "replace")
        secret = self.headers.get("Authorization", "")[len("Bearer "):]
        try:
            secret = secret or str(json.loads(body).get("password", ""))
        except (ValueError, AttributeError):
            pass
        text = "upstream refused: %s · as sent: %s · near %s" % (
            raw, base64.b64encode(raw.encode("utf-8")).decode(), secret[2:-2])
        details = {line: "echo" for line in lines[1:]}
        return self.send_json(int(fault.get("status", 502)), error_body(text, details))

    # ---- the API ----
    def route(self, method, path, query, body, entry):
        if method == "POST" and path == "/accounts/users/authenticate":
            req = json.loads(body or b"{}")
            with LOCK:
                for u in STATE["users"]:
                    if u["email"].casefold() == str(req.get("email", "")).casefold() and u["password"] == req.get("password"):
                        token = u.get("token") or uuid.uuid4().hex
                        STATE["tokens"][token] = u["email"]
                        user = {"token": token, "nickname": u.get("nickname", ""), "email": u["email"]}
                        if "permissions" in u:
                            user["permissions"] = u["permissions"]
                        return 200, envelope({"user": user}), {}
            return 401, error_body("이메일 또는 비밀번호가 올바르지 않습니다"), {}
        if method == "POST" and path == "/signup/ticket":
            req = json.loads(body or b"{}")
            with LOCK:
                url = STATE["signup_url"]
            if url is None:
                url = "https://example.invalid/signup?m=" + str(req.get("machine", ""))
            return 200, envelope({"register_url": url}), {}
        if self.user() is None:
            return 401, error_body("로그인이 필요합니다"), {}
        if method == "GET" and path == "/kcoffees":
            with LOCK:
                if query.get("lsrt") and int(query["lsrt"]) == STATE["server_time"]:
                    return 204, None, {}
                result = {"coffees": STATE["coffees"], "blends": STATE["blends"], "schedule": STATE["schedule"],
                          "serverTime": STATE["server_time"]}
            return 200, envelope(result), {}
        if method == "POST" and path == "/kschedule/lock":
            with LOCK:
                STATE["locks"].append(query.get("today"))
            return 200, envelope({}), {}
        if method == "GET" and path == "/kprofiles":
            with LOCK:
                found = STATE["profiles"].get(query.get("coffee", ""))
            if found is None:
                return 404, error_body("없음"), {}
            return 200, envelope(found), {}
        if method == "PUT" and path == "/kprofiles/reference":
            req = json.loads(body or b"{}")
            with LOCK:
                STATE["references"][str(req.get("coffee"))] = req.get("roast_id")
            entry["applied"] = True
            return 200, envelope({"coffee": req.get("coffee"), "roast_id": req.get("roast_id")}), {}
        if method == "POST" and path == "/kroast":
            return self.post_roast(body, entry)
        if path.startswith("/kroast/") and path.endswith("/profile"):
            roast_id = path[len("/kroast/"):-len("/profile")]
            with LOCK:
                if method == "PUT":
                    if roast_id not in STATE["roasts"]:
                        return 404, error_body("기록이 없습니다"), {}
                    STATE["curves"][roast_id] = body.decode("utf-8")
                    entry["applied"] = True
                    return 200, envelope({}), {}
                text = STATE["curves"].get(roast_id)
                raw = STATE["curve_bytes"].get(roast_id)
            if raw is not None:
                return 200, raw, {"Content-Type": "application/octet-stream"}
            if text is None:
                return 404, error_body("없음"), {}
            return 200, gzip.compress(text.encode("utf-8"), 9), {"Content-Type": "application/octet-stream",
                                                                   "Content-Encoding": "gzip"}
        if path == "/kmachines" or path.startswith("/kmachines/"):
            with LOCK:
                if STATE["no_machines"]:
                    return 404, error_body("Not Found"), {}
            return self.machines(method, path, query, body, entry)
        if method == "GET" and path == "/notifications":
            with LOCK:
                items = list(STATE["notification_items"])
            return 200, envelope(items), {}
        return 404, error_body("Not Found"), {}

    def post_roast(self, body, entry):
        record = json.loads(body)
        key = self.headers.get("Idempotency-Key")
        with LOCK:
            if key and key in STATE["keys"]:
                # A repeated key applies nothing and answers as the first time.
                entry["applied"] = False
                return 200, envelope({"roast_id": STATE["keys"][key]}), {}
            roast_id = str(record.get("roast_id"))
            STATE["roasts"][roast_id] = record
            STATE["roast_posts"][roast_id] = STATE["roast_posts"].get(roast_id, 0) + 1
            if key:
                STATE["keys"][key] = roast_id
            entry["applied"] = True
        return 200, envelope({"roast_id": roast_id}), {}

    def machines(self, method, path, query, body, entry):
        if path == "/kmachines":
            with LOCK:
                items = [m for m in STATE["machines"].values() if query.get("include_retired") == "1" or not m.get("retired")]
                items += STATE["machine_extras"]
            return 200, envelope({"machines": items}), {}
        mid = path[len("/kmachines/"):]
        with LOCK:
            current = STATE["machines"].get(mid)
            tag = lambda m: '"%d"' % m["revision"]
            if method == "GET":
                if current is None:
                    return 404, error_body("Not Found"), {}
                return 200, envelope(current), {"ETag": tag(current)}
            if method == "DELETE":
                if current is None:
                    return 404, error_body("Not Found"), {}
                current["retired"] = True
                current["revision"] += 1
                return 200, envelope(current), {}
            cond = self.headers.get("If-Match")
            if current is not None and cond is not None and cond.strip('"') != str(current["revision"]):
                return 412, error_body("conflict", current if STATE["conflict_details"] else None), {"ETag": tag(current)}
            if current is None and cond is not None:
                return 412, error_body("gone"), {}
            record = json.loads(body)
            revision = (current["revision"] + 1) if current else 1
            stored = dict(current or {})
            stored.update(record)
            stored.update({"machine_id": mid, "revision": revision, "retired": False, "updated_at": time.time()})
            STATE["machines"][mid] = stored
            entry["applied"] = True
            return 200, envelope(stored), {"ETag": tag(stored)}

    # ---- control ----
    def control(self, method, path, body):
        req = json.loads(body) if body else {}
        with LOCK:
            if path == "/_fake/seed":
                for key, value in req.items():
                    if key == "machines":
                        STATE["machines"] = {m["machine_id"]: m for m in value}
                    elif key == "curves":
                        STATE["curves"].update(value)
                    else:
                        STATE[key] = value
                for u in STATE["users"]:
                    if u.get("token"):
                        STATE["tokens"][u["token"]] = u["email"]
                out = {}
            elif path == "/_fake/fault":
                fault = dict(req)
                fault.setdefault("count", 1)
                fault.setdefault("path", "")
                if fault.pop("replace", False):
                    STATE["faults"] = []
                STATE["faults"].append(fault)
                out = {}
            elif path == "/_fake/machine":
                mid = req["machine_id"]
                if req.get("erase"):
                    STATE["machines"].pop(mid, None)
                else:
                    record = STATE["machines"][mid]
                    record.update(req.get("changes", {}))
                    record["revision"] += 1
                out = {}
            elif path == "/_fake/curve":
                STATE["curve_bytes"][req["roast_id"]] = curve_bytes(req)
                out = {}
            elif path == "/_fake/journal":
                out = {"journal": STATE["journal"]}
            elif path == "/_fake/state":
                out = {k: STATE[k] for k in ("roasts", "roast_posts", "keys", "curves", "references", "machines", "locks")}
            elif path == "/_fake/reset":
                STATE.clear()
                STATE.update(fresh_state())
                out = {}
            else:
                out = None
        if out is None:
            return self.send_json(404, {"error": "unknown control"})
        return self.send_json(200, out)


def main():
    ap = argparse.ArgumentParser(description="Fake cloud API over HTTPS on 127.0.0.1.")
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    # The handshake runs in each request's thread, so a client that never speaks blocks nobody.
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)

    def finish(*_):
        STOP.set()
        os._exit(0)

    signal.signal(signal.SIGTERM, finish)

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except OSError:
            pass
        finish()

    threading.Thread(target=watch_stdin, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    server.serve_forever(poll_interval=0.2)


if __name__ == "__main__":
    main()
