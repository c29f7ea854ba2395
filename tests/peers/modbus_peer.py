#!/usr/bin/python3
"""A Modbus device for the driver tests, served by pymodbus in one of four framings.

Units 1 and 2 each hold 200 coils, discrete inputs, holding and input registers at protocol
addresses 0-199; unit 9 does not exist and is never answered (a request to it times out).
Reads beyond address 199 get the IllegalDataAddress exception.

Started as:  modbus_peer.py tcp|udp [--port N]  or  modbus_peer.py rtu|ascii --serial PATH [--baud B]
On start it prints one JSON line {"ready": true, "port": N}. It then takes one JSON command per
line on stdin and answers each with one JSON line:
  {"op": "set", "unit": 1, "table": "hr", "address": 0, "values": [1, 2]}
  {"op": "get", "unit": 1, "table": "hr", "address": 0, "count": 2}   -> {"values": [...]}
  {"op": "log"}   -> {"requests": [[unit, fc, address, count], ...]} (reads only; the log is cleared)
  {"op": "writes"}   -> {"writes": [[unit, fc, address, value, ...], ...], "refused": [[unit, fc, address], ...]}
                        (writes from clients, taken and refused; both cleared)
  {"op": "stall", "seconds": S}   the next read holds the whole server until S seconds from now: connections
                                  are still accepted, nothing is answered
  {"op": "ramp", "unit": 1, "table": "hr", "address": 0, "from": 120, "per_s": 0.25}
                                  the register reads from + per_s x (seconds since the command), rounded, as a
                                  heating roaster's would; a "set" of the register ends the ramp
  {"op": "busy", "count": N}   the next N reads are answered with the exception "device busy" (code 06)
  {"op": "refuse_writes", "count": N}   the next N writes are refused (exception "illegal data address")
                                  and change nothing
  {"op": "mirror", "unit": 1, "table": "hr", "from": 10, "to": 11}
                                  a write to register "from" also sets "to", as a roaster reads back the value
                                  it holds; "to": null ends it (a read-back that froze)
  {"op": "swallow_writes", "count": N}   the next N write requests get no answer at all and change nothing, as a
                                  hung roaster's; each is counted on arrival
  {"op": "write_delay", "seconds": S}   every write is applied at once and answered S seconds late (a slow
                                  gateway or serial line; the whole server holds the answer)
  {"op": "follow", "unit": 1, "table": "hr", "from": 10, "to": 11, "seconds": 3}
                                  a write to register "from" makes "to" move linearly from its value to the written
                                  one over S seconds, as a burner or valve position follows its set value
  {"op": "arrived"}   -> {"writes": N} write requests that arrived so far, answered or not
  {"op": "quit"}
"""

import argparse
import asyncio
import json
import logging
import sys
import threading
import time

from pymodbus.bit_read_message import ReadCoilsRequest, ReadDiscreteInputsRequest
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.bit_write_message import WriteSingleCoilRequest
from pymodbus.exceptions import NoSuchSlaveException
from pymodbus.pdu import ModbusExceptions
from pymodbus.register_write_message import WriteMultipleRegistersRequest, WriteSingleRegisterRequest
from pymodbus.register_read_message import ReadHoldingRegistersRequest, ReadInputRegistersRequest
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer, ModbusUdpServer
from pymodbus.transaction import ModbusAsciiFramer, ModbusRtuFramer, ModbusSocketFramer

logging.basicConfig(level=logging.CRITICAL)

SIZE = 200
TABLES = {"co": 1, "di": 2, "hr": 3, "ir": 4}
LOG = []
WRITES = []
REFUSED = []
LOG_LOCK = threading.Lock()
PEER = threading.local()   # .on while the control thread reads or writes the tables itself
DELAY_S = 0.0
STALL_UNTIL = 0.0
RAMPS = {}   # (unit, function code, address) -> (start, from, per_s)
BUSY_LEFT = 0   # reads still to be answered "device busy"
REFUSE_LEFT = 0   # writes still to be refused
MIRRORS = {}   # (unit, function code, address written) -> address that reads it back
SWALLOW_LEFT = 0   # write requests still to leave unanswered
ARRIVED = 0   # write requests that arrived
WRITE_DELAY_S = 0.0
FOLLOWS = {}   # (unit, table, address written) -> (address that follows, seconds)
MOVES = {}   # (unit, table, address) -> (start, from, to, seconds)


class LoggingContext(ModbusSlaveContext):
    def __init__(self, unit):
        super().__init__(
            co=ModbusSequentialDataBlock(0, [0] * SIZE),
            di=ModbusSequentialDataBlock(0, [0] * SIZE),
            hr=ModbusSequentialDataBlock(0, [0] * SIZE),
            ir=ModbusSequentialDataBlock(0, [0] * SIZE),
            zero_mode=True,
        )
        self.unit = unit

    @property
    def peer_access(self):
        # Per thread: the control thread's own gets and sets, never a client's request served meanwhile.
        return getattr(PEER, "on", False)

    def validate(self, fc_as_hex, address, count=1):
        global REFUSE_LEFT
        if fc_as_hex in (5, 6, 15, 16) and not self.peer_access:
            with LOG_LOCK:
                refused = REFUSE_LEFT > 0
                if refused:
                    REFUSE_LEFT -= 1
                    REFUSED.append([self.unit, fc_as_hex, address])
            if refused:
                return False
        if fc_as_hex in (1, 2, 3, 4) and not self.peer_access:
            with LOG_LOCK:
                LOG.append([self.unit, fc_as_hex, address, count])
            if DELAY_S > 0:
                time.sleep(DELAY_S)   # a slow device: the whole server holds the answer
            held = STALL_UNTIL - time.monotonic()
            if held > 0:
                time.sleep(held)      # a hung device: accepted connections, no answers
        return super().validate(fc_as_hex, address, count)

    def getValues(self, fc_as_hex, address, count=1):
        now = time.monotonic()
        for (unit, fc, at), (start, first, per_s) in list(RAMPS.items()):
            if unit == self.unit and fc == fc_as_hex and address <= at < address + count:
                super().setValues(fc, at, [int(round(first + per_s * (now - start)))])
        for (unit, fc, at), (start, first, last, seconds) in list(MOVES.items()):
            if unit == self.unit and fc == fc_as_hex and address <= at < address + count:
                part = 1.0 if seconds <= 0 else min(1.0, (now - start) / seconds)
                super().setValues(fc, at, [int(round(first + (last - first) * part))])
        return super().getValues(fc_as_hex, address, count)

    def setValues(self, fc_as_hex, address, values):
        if self.peer_access:
            for i in range(len(values)):
                RAMPS.pop((self.unit, fc_as_hex, address + i), None)
        if not self.peer_access:
            with LOG_LOCK:
                WRITES.append([self.unit, fc_as_hex, address] + [int(v) for v in values])
        super().setValues(fc_as_hex, address, values)
        if not self.peer_access:
            # Writes come in as function 6 or 16 and land in the holding registers (table 3).
            table = 1 if fc_as_hex in (5, 15) else 3 if fc_as_hex in (6, 16) else fc_as_hex
            for i, v in enumerate(values):
                to = MIRRORS.get((self.unit, table, address + i))
                if to is not None:
                    super().setValues(table, to, [v])
                follow = FOLLOWS.get((self.unit, table, address + i))
                if follow is not None:
                    at, seconds = follow
                    self.getValues(table, at, 1)   # settle a move under way where it is now
                    first = super().getValues(table, at, 1)[0]
                    MOVES[(self.unit, table, at)] = (time.monotonic(), first, int(v), seconds)


UNITS = {1: LoggingContext(1), 2: LoggingContext(2)}


def swallow_or_delay(request_class):
    original = request_class.execute

    def execute(self, context):
        global SWALLOW_LEFT, ARRIVED
        with LOG_LOCK:
            ARRIVED += 1
            swallow = SWALLOW_LEFT > 0
            if swallow:
                SWALLOW_LEFT -= 1
        if swallow:
            raise NoSuchSlaveException("swallowed")   # the server answers nothing
        response = original(self, context)
        if WRITE_DELAY_S > 0:
            time.sleep(WRITE_DELAY_S)
        return response

    request_class.execute = execute


for _write in (WriteSingleCoilRequest, WriteSingleRegisterRequest, WriteMultipleRegistersRequest):
    swallow_or_delay(_write)


def answer_busy_first(request_class):
    original = request_class.execute

    def execute(self, context):
        global BUSY_LEFT
        with LOG_LOCK:
            busy = BUSY_LEFT > 0
            if busy:
                BUSY_LEFT -= 1
                LOG.append([context.unit, self.function_code, self.address, self.count])
        if busy:
            return self.doException(ModbusExceptions.SlaveBusy)
        return original(self, context)

    request_class.execute = execute


for _read in (ReadCoilsRequest, ReadDiscreteInputsRequest, ReadHoldingRegistersRequest, ReadInputRegistersRequest):
    answer_busy_first(_read)


def command(line):
    req = json.loads(line)
    op = req.get("op")
    if op == "quit":
        return None
    if op == "stall":
        global STALL_UNTIL
        STALL_UNTIL = time.monotonic() + float(req["seconds"])
        return {"ok": True}
    if op == "busy":
        global BUSY_LEFT
        with LOG_LOCK:
            BUSY_LEFT = int(req["count"])
        return {"ok": True}
    if op == "refuse_writes":
        global REFUSE_LEFT
        with LOG_LOCK:
            REFUSE_LEFT = int(req["count"])
        return {"ok": True}
    if op == "mirror":
        key = (int(req["unit"]), TABLES[req["table"]], int(req["from"]))
        if req["to"] is None:
            MIRRORS.pop(key, None)
        else:
            MIRRORS[key] = int(req["to"])
        return {"ok": True}
    if op == "swallow_writes":
        global SWALLOW_LEFT
        with LOG_LOCK:
            SWALLOW_LEFT = int(req["count"])
        return {"ok": True}
    if op == "write_delay":
        global WRITE_DELAY_S
        WRITE_DELAY_S = float(req["seconds"])
        return {"ok": True}
    if op == "follow":
        FOLLOWS[(int(req["unit"]), TABLES[req["table"]], int(req["from"]))] = (int(req["to"]), float(req["seconds"]))
        return {"ok": True}
    if op == "arrived":
        with LOG_LOCK:
            return {"writes": ARRIVED}
    if op == "log":
        with LOG_LOCK:
            out = list(LOG)
            LOG.clear()
        return {"requests": out}
    if op == "writes":
        with LOG_LOCK:
            out = list(WRITES)
            refused = list(REFUSED)
            WRITES.clear()
            REFUSED.clear()
        return {"writes": out, "refused": refused}
    ctx = UNITS[req["unit"]]
    fc = TABLES[req["table"]]
    PEER.on = True
    try:
        if op == "set":
            ctx.setValues(fc, req["address"], req["values"])
            return {"ok": True}
        if op == "ramp":
            RAMPS[(ctx.unit, fc, req["address"])] = (time.monotonic(), float(req["from"]), float(req["per_s"]))
            return {"ok": True}
        if op == "get":
            values = ctx.getValues(fc, req["address"], req["count"])
            return {"values": [int(v) for v in values]}
    finally:
        PEER.on = False
    return {"error": "unknown op"}


def control(loop, stop):
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            reply = command(line)
        except Exception as exc:  # pylint: disable=broad-except
            reply = {"error": str(exc)}
        if reply is None:
            break
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()
    loop.call_soon_threadsafe(stop.set)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("framing", choices=["tcp", "udp", "rtu", "ascii"])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--serial")
    ap.add_argument("--baud", type=int, default=9600)
    ap.add_argument("--delay", type=float, default=0.0, help="seconds each read is held before its answer")
    args = ap.parse_args()
    global DELAY_S
    DELAY_S = args.delay

    context = ModbusServerContext(slaves=UNITS, single=False)
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    port = 0
    if args.framing == "tcp":
        server = ModbusTcpServer(context, ModbusSocketFramer, address=("127.0.0.1", args.port),
                                 allow_reuse_address=True, ignore_missing_slaves=True)
        task = asyncio.create_task(server.serve_forever())
        await server.serving
        port = server.server.sockets[0].getsockname()[1]
    elif args.framing == "udp":
        server = ModbusUdpServer(context, ModbusSocketFramer, address=("127.0.0.1", args.port),
                                 ignore_missing_slaves=True)
        task = asyncio.create_task(server.serve_forever())
        await server.serving
        port = server.protocol.get_extra_info("sockname")[1]
    else:
        framer = ModbusRtuFramer if args.framing == "rtu" else ModbusAsciiFramer
        server = ModbusSerialServer(context, framer, port=args.serial, baudrate=args.baud,
                                    ignore_missing_slaves=True)
        await server.start()
        task = None

    sys.stdout.write(json.dumps({"ready": True, "port": port}) + "\n")
    sys.stdout.flush()
    threading.Thread(target=control, args=(loop, stop), daemon=True).start()
    await stop.wait()
    await server.shutdown()
    if task:
        task.cancel()


if __name__ == "__main__":
    asyncio.run(main())
